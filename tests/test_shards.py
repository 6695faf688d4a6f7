"""Sharded datasets on a two-worker Dask cluster on 127.0.0.1: the shards one
after another equal the single-file conversion, the manifest opens as one
training set, and a manifest whose shards went missing or changed is refused
naming the shard."""

import json
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask.distributed", reason="Dask is not installed (extra 'distributed')")

import vekbase  # noqa: E402
from training_files import write_scans  # noqa: E402
from vekbase.distributed import convert_shards, local_client  # noqa: E402
from vekbase.training import TrainingSet  # noqa: E402

SCANS = [(3, 5, 300, ["healthy", "void"]), (7, 9, 257, ["Healthy", "crack", "Void"]), (2, 4, 300, ["healthy"]),
         (5, 5, 311, ["healthy", "delamination", "crack"]), (1, 9, 64, ["healthy", "void"])]


@pytest.fixture(scope="module")
def client():
    with local_client(2) as c:
        yield c


@pytest.fixture(scope="module")
def sharded(tmp_path_factory, client):
    folder = tmp_path_factory.mktemp("shards")
    scans = write_scans(folder, SCANS)
    (folder / "out").mkdir()
    manifest = convert_shards([str(p) for p in scans], str(folder / "out"), 3, client=client, pad_value=-1.5)
    single = vekbase.Dataset.from_files(scans, folder / "single.h5vekd", pad_value=-1.5)
    return folder, scans, manifest, single


def test_shards_concatenated_equal_the_single_file_conversion(sharded):
    folder, scans, manifest, single = sharded
    record = json.loads(Path(manifest).read_text())
    assert [len(s["files"]) for s in record["shards"]] and len(record["shards"]) == 3
    assert sum(s["rows"] for s in record["shards"]) == record["rows"] == single.num_samples == 15 + 63 + 8 + 25 + 9
    assert record["label_names"] == single.label_names and record["unsupervised"] is False
    parts = [vekbase.Dataset.load(os.path.join(folder, "out", s["path"])) for s in record["shards"]]
    np.testing.assert_array_equal(np.concatenate([p.X for p in parts]), single.X)
    np.testing.assert_array_equal(np.concatenate([p.labels.values for p in parts]), single.labels.values)
    assert all(p.label_names == single.label_names for p in parts)
    for field in ("cube_shapes", "cube_resolutions", "scanlens"):
        assert sum((getattr(p, field) for p in parts), []) == getattr(single, field)
    rows = TrainingSet(manifest)
    assert len(rows) == single.num_samples and rows.label_names == single.label_names
    batches = list(rows.batches(16, shuffle=True, seed=4))
    got = np.concatenate([b.rows for b in batches])
    np.testing.assert_array_equal(np.sort(got), np.arange(len(rows)))
    np.testing.assert_array_equal(np.concatenate([b.X for b in batches]), single.X[got])
    np.testing.assert_array_equal(np.concatenate([b.labels for b in batches]), single.labels.values[got])


def damaged_copy(folder, manifest, tmp_path, damage):
    copy = tmp_path / "copy"
    shutil.copytree(os.path.dirname(manifest), copy)
    record = json.loads(Path(manifest).read_text())
    damage(copy, record)
    (copy / "shards.json").write_text(json.dumps(record))
    return copy / "shards.json"


def remove(copy, record):
    os.remove(copy / record["shards"][1]["path"])


def change(copy, record):
    path = copy / record["shards"][2]["path"]
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF  # one byte of a compressed chunk
    path.write_bytes(bytes(data))


def widen(copy, record):
    # Another row length, with a checksum that agrees: only the shapes tell.
    record["maxlen"] += 1


def rename(copy, record):
    record["label_names"][1] = "porosity"


@pytest.mark.parametrize("damage, error, text", [(remove, FileNotFoundError, "shard-00001"),
                                                 (change, ValueError, "shard-00002.h5vekd of .* has changed"),
                                                 (widen, ValueError, "shard-00000.h5vekd holds .* rows of 311 values"),
                                                 (rename, ValueError, "shard-00000.h5vekd names its classes")])
def test_a_damaged_manifest_is_refused_naming_the_shard(sharded, tmp_path, damage, error, text):
    folder, _, manifest, _ = sharded
    with pytest.raises(error, match=text):
        TrainingSet(damaged_copy(folder, manifest, tmp_path, damage))


def test_phase_one_refuses_before_any_shard_is_written(tmp_path, client):
    (tmp_path / "other").mkdir()
    (tmp_path / "out").mkdir()
    scans = write_scans(tmp_path, SCANS[:2]) + write_scans(tmp_path / "other", SCANS[:1], samplerate=100.0)
    with pytest.raises(vekbase.PoolingError, match="sampling rates"):
        convert_shards([str(p) for p in scans], str(tmp_path / "out"), 2, client=client)
    assert os.listdir(tmp_path / "out") == []
