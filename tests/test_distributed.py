"""Scale-out over Dask: per-file work in worker processes equals the serial run."""

import contextlib
import socket
import urllib.error
import urllib.request

import numpy as np
import pytest

from vekbase import _vekbase as vb
from vekbase import distributed as vd

pytest.importorskip("dask.distributed")


pytestmark = pytest.mark.usefixtures("own_environment")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cluster")
    rng = np.random.default_rng(12)
    paths = []
    t = np.arange(200)
    for k in range(6):
        x = rng.normal(0, 4, (48, 200)) + (30 + 10 * k) * np.cos(0.6 * t) * np.exp(-0.5 * ((t - 80) / 3) ** 2)
        data = np.clip(np.rint(x), -128, 127).astype(np.int8)
        path = folder / f"f{k}.h5vek"
        vb.VEKScan.from_data(data, vb.VEKHeader(8, 6, 200, 100.0, 0, 10.0)).to_h5vek(str(path))
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def client():
    # Port 8787, where a scheduler serves HTTP by default, is taken (as by another
    # cluster on the machine): the local cluster starts without a word about it.
    with contextlib.ExitStack() as stack:
        with socket.socket() as taken:
            try:
                taken.bind(("127.0.0.1", 8787))
                taken.listen()
            except OSError:
                pass  # already taken
            c = stack.enter_context(vd.local_client(n_workers=2))
        yield c


def test_the_local_cluster_listens_on_loopback_and_serves_no_dashboard(client):
    assert client.scheduler.address.startswith("tcp://127.0.0.1:")
    port = client.scheduler_info()["services"]["dashboard"]  # the scheduler's HTTP routes
    assert port != 8787
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=30) as r:
        assert r.read() == b"ok"
    with pytest.raises(urllib.error.HTTPError, match="404"):
        urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=30)


def test_cscan_images_equal_the_serial_run(files, client):
    got = vd.cscan_images(files, mode="absmax", window=(500.0, 1200.0), client=client)
    for path, image in zip(files, got):
        np.testing.assert_array_equal(image, vd.cscan_image(path, "absmax", (500.0, 1200.0)))
    assert got[0].shape == (6, 8) and got[5].mean() > got[0].mean()


def test_spectral_summaries_equal_the_serial_run(files, client):
    got = vd.spectral_summaries(files, nperseg=64, client=client)
    for path, record in zip(files, got):
        serial = vd.spectral_summary(path, nperseg=64)
        assert record["path"] == path and record["n_signals"] == 48
        np.testing.assert_array_equal(record["mean_psd"], serial["mean_psd"])
        for key in ("centroid_hz", "flatness", "entropy_bits", "energy_ratio"):
            assert record[key] == serial[key]
    # The echo's carrier at 0.6 rad/sample is 100 MHz * 0.6 / 2pi = 9.5 MHz.
    assert abs(got[3]["freqs_hz"][np.argmax(got[3]["mean_psd"])] - 9.5e6) < 2e6


def test_each_task_runs_on_its_share_of_the_cpus(files, client):
    import vekbase.threads

    # Two workers of one thread each on this host: half the CPUs each.
    counts = vd.map_files(lambda path: vekbase.threads(), files, client)
    assert counts == [vekbase.threads.share(2)] * len(files)
    # Outside a worker the call runs on this process's own setting.
    assert vd._named_call(files[0], lambda path: vekbase.threads(), {}) == vekbase.threads()


def test_a_failing_file_names_itself(files, client, tmp_path):
    bad = str(tmp_path / "missing.h5vek")
    with pytest.raises(RuntimeError, match="missing.h5vek"):
        vd.cscan_images([files[0], bad], client=client)


class TwoArguments(Exception):
    def __init__(self, code, detail):
        super().__init__(code, detail)


def _raise(error):
    def task(path):
        raise error

    return task


@pytest.mark.parametrize(
    "error, kind, text",
    [
        # An OSError with an errno shows its file name, not its args: the path goes there.
        (FileNotFoundError(2, "No such file or directory"), FileNotFoundError,
         "[Errno 2] No such file or directory: '/data/a.h5vek'"),
        (ValueError("bad mode"), ValueError, "/data/a.h5vek: bad mode"),
        # A type that cannot be built from a message gives way to a RuntimeError.
        (TwoArguments(7, "lost"), RuntimeError, "/data/a.h5vek: (7, 'lost')"),
    ],
    ids=["errno", "message", "other constructor"],
)
def test_errors_of_a_task_name_its_file_and_keep_their_cause(error, kind, text):
    with pytest.raises(kind) as caught:
        vd._named_call("/data/a.h5vek", _raise(error), {})
    assert type(caught.value) is kind and str(caught.value) == text
    assert caught.value.__cause__ is error


def test_an_error_that_names_its_file_passes_unchanged():
    error = RuntimeError("read_h5vek(/data/a.h5vek): truncated file")
    with pytest.raises(RuntimeError) as caught:
        vd._named_call("/data/a.h5vek", _raise(error), {})
    assert caught.value is error
