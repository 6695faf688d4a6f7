"""Scan.to_dask: a Dask array on the file's chunks whose tasks read through the
partial reader in the worker that runs them; computed, it equals the eager reads,
locally and on worker processes (which open the file themselves)."""

import pickle

import numpy as np
import pytest

import vekbase
from interop_files import LAYOUTS, write_scan
from vekbase import distributed as vd
from vekbase.io import RowReader

da = pytest.importorskip("dask.array")
pytest.importorskip("dask.distributed")


pytestmark = pytest.mark.usefixtures("own_environment")


@pytest.fixture(scope="module")
def scan_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("dask") / "part.h5vek"
    write_scan(path, *LAYOUTS["spanning-lines"])
    return str(path)


@pytest.fixture(scope="module")
def client():
    with vd.local_client(n_workers=2) as c:
        yield c


@pytest.mark.parametrize("chunks", [1, 2, 100])
def test_the_array_lies_on_the_file_chunks_and_equals_the_signals(scan_file, chunks):
    lazy = vekbase.open_scan(scan_file)
    array = lazy.to_dask(chunks)
    rows = RowReader(scan_file).chunk_rows * chunks
    assert array.dtype == np.int8 and array.shape == (len(lazy), lazy.scanlen)
    assert set(array.chunks[0][:-1]) <= {rows} and sum(array.chunks[0]) == len(lazy)
    assert array.chunks[1] == (lazy.scanlen,)
    data = vekbase.open_scan(scan_file, lazy=False).data
    np.testing.assert_array_equal(array.compute(scheduler="threads"), data)
    np.testing.assert_array_equal(array[5:40:3, 100:200].compute(), data[5:40:3, 100:200])
    assert not lazy.loaded


def test_the_graph_carries_the_path_not_the_samples(scan_file):
    array = vekbase.open_scan(scan_file).to_dask()
    assert len(pickle.dumps(array)) < 20_000
    assert vekbase.open_scan(scan_file).to_dask().name == array.name  # the same file, the same keys


def test_on_worker_processes_results_equal_the_eager_reads(scan_file, client):
    array = vekbase.open_scan(scan_file).to_dask()
    data = vekbase.open_scan(scan_file, lazy=False).data
    assert int(client.compute(array.sum(dtype=np.int64)).result()) == int(data.sum(dtype=np.int64))
    np.testing.assert_array_equal(client.compute(abs(array.astype(np.int16)).max(axis=1)).result(),
                                  np.abs(data.astype(np.int16)).max(axis=1))
    peaks = vd.map_chunks(np.max, array, client, axis=1)
    np.testing.assert_array_equal(np.concatenate(peaks), data.max(axis=1))


def test_a_failing_chunk_names_its_first_signal(scan_file, client):
    array = vekbase.open_scan(scan_file).to_dask()  # 117 signals in chunks of 23: the last from 115
    with pytest.raises(ValueError, match="the chunk from signal 115: no good"):
        vd.map_chunks(_fails_on_the_last, array, client)


def _fails_on_the_last(block):
    if len(block) < 23:
        raise ValueError("no good")


def test_a_loaded_scan_gives_an_array_of_its_samples(scan_file):
    loaded = vekbase.open_scan(scan_file, lazy=False)
    array = loaded.to_dask()
    assert array.chunks[0][0] == (1 << 20) // loaded.scanlen
    np.testing.assert_array_equal(array.compute(), loaded.data)
    with pytest.raises(ValueError, match="chunks counts the file's chunks in each Dask chunk"):
        loaded.to_dask(0)
