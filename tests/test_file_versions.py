"""One version of a file per read: the labels, samples and split a reader
delivers come from one version of each file.  A file replaced (a label save, a
re-export) or rewritten while a reader works either keeps being served as the
version that was opened, or is refused with FileChangedError naming it, never
mixed: training sets (whose open files are bounded, and reopened), RowReaders
pickled to workers, pooling from scan files, the conversion and shards."""

import json
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vekbase
from vekbase import FileChangedError
from vekbase.io import RowReader
from vekbase.training import TrainingSet

HERE = os.path.dirname(os.path.abspath(__file__))


def version(path, value, rows=12, scanlen=40, samplerate=100.0, labeled=True):
    """A scan file whose every sample is 10 * value + 1 and every label value:
    a batch whose labels and samples disagree mixed two versions."""
    header = vekbase.Header(nlines=rows // 4, cols=4, scanlen=scanlen, samplerate=samplerate, tzero=0, resolution=1.0)
    labels = vekbase.Labels(np.full(rows, value), ["healthy", "v1", "v2", "v3"]) if labeled else None
    vekbase.Scan.from_array(np.full((rows, scanlen), 10 * value + 1, np.int8), header, labels).save(path)
    return path


def consistent(batch, names):
    """Whether every row's samples are those of the version its label names."""
    values = np.array([0 if n == "healthy" else int(n[1:]) for n in names])[batch.labels]
    return np.array_equal(batch.X[:, 0], 10 * values.astype(np.float32) + 1)


# --- training sets ---------------------------------------------------------------------


def test_an_open_file_keeps_serving_the_version_opened(tmp_path):
    a, b = version(tmp_path / "a.h5vek", 0), version(tmp_path / "b.h5vek", 2)
    rows = TrainingSet([a, b])
    version(a, 1)  # replaced: the set still holds the old version open
    batches = list(rows.batches(5, shuffle=True, seed=1))
    assert all(consistent(batch, rows.label_names) for batch in batches)
    read = np.concatenate([batch.rows for batch in batches])
    assert np.concatenate([batch.X[:, 0] for batch in batches])[read < 12].tolist() == [1.0] * 12


@pytest.mark.parametrize("how", ["replaced", "rewritten in place"])
def test_a_file_closed_to_make_room_and_changed_is_refused_when_read_again(tmp_path, how):
    a, b = version(tmp_path / "a.h5vek", 0), version(tmp_path / "b.h5vek", 2)
    rows = TrainingSet([a, b], open_files=1)
    rows.rows([12])  # b is read: a is closed
    if how == "replaced":
        version(a, 1)
    else:
        with open(a, "r+b") as f:  # the same inode, bytes of its samples changed
            f.seek(os.path.getsize(a) - 1)
            f.write(b"\x00")
    with pytest.raises(FileChangedError, match="^" + str(a) + " changed since the training set read it"):
        rows.rows([0])
    np.testing.assert_array_equal(rows.rows([12]).X[:, 0], [21.0])  # the others still read


def test_a_dataset_file_replaced_between_its_readers_is_refused(tmp_path):
    data = tmp_path / "d.h5vekd"
    vekbase.io.convert([version(tmp_path / "a.h5vek", 0), version(tmp_path / "b.h5vek", 3)], data)
    rows = TrainingSet(data, open_files=1)
    copy = pickle.loads(pickle.dumps(rows))  # a worker's copy reopens the file
    vekbase.io.convert([version(tmp_path / "a.h5vek", 1), tmp_path / "b.h5vek"], data)
    assert all(consistent(batch, rows.label_names) for batch in rows.batches(8))  # still open here
    with pytest.raises(FileChangedError, match=str(data)):
        copy.rows([0])


def test_a_pickled_reader_refuses_a_changed_file(tmp_path):
    a = version(tmp_path / "a.h5vek", 0)
    reader = RowReader(a)
    blob = pickle.dumps(reader)
    np.testing.assert_array_equal(pickle.loads(blob)[0], np.full(40, 1, np.int8))
    version(a, 1)
    with pytest.raises(FileChangedError, match=str(a)):
        pickle.loads(blob)[0]
    np.testing.assert_array_equal(reader[0], np.full(40, 1, np.int8))  # the open one reads its version


# A writer replacing each file again and again with the other version, as label
# saves and re-exports do, while training sets are opened and read.
REPLACER = textwrap.dedent("""
    import sys
    import numpy as np
    import vekbase
    from test_file_versions import version
    folder, kind = sys.argv[1], sys.argv[2]
    print("ready", flush=True)
    n = 0
    while sys.stdin.readable():
        for name in ("a.h5vek", "b.h5vek"):
            if kind == "scans":
                version(folder + "/" + name, n % 2 + 2 * (name == "b.h5vek"))
            else:
                vekbase.io.convert([folder + "/a-src.h5vek", folder + "/b-src.h5vek"] if n % 2 else
                                   [folder + "/b-src.h5vek", folder + "/a-src.h5vek"], folder + "/d.h5vekd")
        n += 1
        print(n, flush=True)
""")


@pytest.mark.parametrize("kind", ["scans", "dataset"])
def test_epochs_while_a_writer_replaces_the_files_are_never_mixed(tmp_path, kind):
    for name, value in (("a.h5vek", 0), ("b.h5vek", 2)):
        version(tmp_path / name, value)
        version(tmp_path / name.replace(".", "-src."), value + 1)
    if kind == "dataset":
        vekbase.io.convert([tmp_path / "a-src.h5vek", tmp_path / "b-src.h5vek"], tmp_path / "d.h5vekd")
    source = [tmp_path / "a.h5vek", tmp_path / "b.h5vek"] if kind == "scans" else tmp_path / "d.h5vekd"
    writer = subprocess.Popen([sys.executable, "-c", REPLACER, str(tmp_path), kind], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [
                                  HERE, os.environ.get("PYTHONPATH")]))))
    try:
        assert writer.stdout.readline().strip() == "ready"
        epochs = refused = 0
        while epochs < 300 or int(writer.stdout.readline()) < 20:  # until the writer has replaced them often
            try:
                rows = TrainingSet(source, open_files=1)
                batches = list(rows.batches(4, shuffle=True, seed=epochs))
            except FileChangedError as e:
                assert any(str(p) in str(e) for p in ([source] if kind == "dataset" else source)), e
                refused += 1
            else:
                mixed = [b for b in batches if not consistent(b, rows.label_names)]
                assert not mixed, f"epoch {epochs}: labels {mixed[0].labels} beside samples {mixed[0].X[:, 0]}"
            epochs += 1
    finally:
        writer.kill()
        writer.wait()
        writer.stdin.close()
        writer.stdout.close()
    print(f"\n{epochs} epochs while the files were replaced: none mixed, {refused} refused")


def test_many_files_within_a_small_descriptor_limit(tmp_path):
    # 3,000 scan files read under a limit of 256 open files, in a child
    # process (the limit is the child's own).
    template = version(tmp_path / "template.h5vek", 0, rows=4, scanlen=8)
    folder = tmp_path / "many"
    folder.mkdir()
    data = template.read_bytes()
    for i in range(3000):
        (folder / f"s{i:04d}.h5vek").write_bytes(data)
    code = textwrap.dedent(f"""
        import os, resource
        import numpy as np
        from vekbase.training import TrainingSet
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
        paths = sorted(os.path.join({str(folder)!r}, n) for n in os.listdir({str(folder)!r}))
        rows = TrainingSet(paths, open_files=32)
        most = 0
        seen = []
        for batch in rows.batches(500, shuffle=True, seed=0):
            seen.append(batch.rows)
            most = max(most, len(os.listdir("/proc/self/fd")))
        seen = np.sort(np.concatenate(seen))
        assert np.array_equal(seen, np.arange(12000)), seen
        print(len(rows), most)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-2000:]
    rows, most = map(int, out.stdout.split())
    print(f"\n3,000 files, {rows} rows under a limit of 256 descriptors: at most {most} open while reading")
    assert rows == 12000 and most < 256


# --- pooling, conversion and shards -------------------------------------------------------


def test_pooling_reads_the_versions_it_checked(tmp_path):
    a, b = version(tmp_path / "a.h5vek", 0), version(tmp_path / "b.h5vek", 2)

    def replace_b(stage, done, total):
        if (stage, done) == (3, 1):  # a is read, b is next: b becomes a file of another rate
            version(b, 3, samplerate=50.0)

    with pytest.raises(FileChangedError, match="^" + str(b) + " changed since it was checked for pooling"):
        vekbase.Dataset.from_scans([a, b], progress=replace_b)
    version(b, 2)

    def replace_a(stage, done, total):
        if (stage, done) == (0, 2):  # checked: a becomes unlabeled before it is converted
            version(a, 1, labeled=False)

    with pytest.raises(FileChangedError, match=str(a) + " changed during the conversion: replaced or rewritten "
                                                        "after it was checked"):
        vekbase.Dataset.from_files([a, b], tmp_path / "out.h5vekd", progress=replace_a)
    assert not (tmp_path / "out.h5vekd").exists()


def test_a_shard_reads_the_version_its_labels_came_from(tmp_path):
    pytest.importorskip("dask.distributed", reason="Dask is not installed (extra 'distributed')")
    from vekbase.distributed import scan_outline, write_shard

    a = version(tmp_path / "a.h5vek", 0)
    outline = scan_outline(str(a))
    version(a, 1)
    with pytest.raises(FileChangedError, match=str(a) + " changed during the conversion"):
        write_shard(str(tmp_path / "shard.h5vekd"), [str(a)], outline["labels"], outline["label_names"], 40, 0.0,
                    False, [outline["version"]])
    assert sorted(os.listdir(tmp_path)) == ["a.h5vek"]
    json.dumps(outline["version"])  # travels to the workers as plain numbers
