"""The baseline classifiers: accuracy on realistic parts (a model trained on a
labelled half predicts the other half), determinism for a seed, the model file
(safetensors and JSON, no pickle) and its refusals, the split's leakage check,
chunked prediction into the prediction layer, and the train and predict
commands as a user runs them."""

import json
import pickle
import subprocess
import sys

import h5py
import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="PyTorch is not installed: `make test` installs its CPU build "
                                            "(pip install torch==2.13.0) when it can be had")
pytest.importorskip("safetensors", reason="safetensors is not installed (extra 'torch')")

import vekbase  # noqa: E402
from model_parts import CLASSES, FOLLOW, GATES, SEED, iou, write_part  # noqa: E402
from vekbase.models import FeatureSpec, LeakageError, load_model, predict, train  # noqa: E402
from vekbase.predictions import layer_path, load_prediction  # noqa: E402

FEATURES = FeatureSpec(gates=GATES, follow=FOLLOW)


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("models")
    out = {}
    for seed in (SEED, SEED + 7):
        path = folder / f"part{seed}.h5vek"
        out[seed] = (path, write_part(path, seed))
    return out


@pytest.fixture(scope="module")
def cnn(parts, tmp_path_factory):
    path, _ = parts[SEED]
    model, report = train(path, seed=1)
    saved = tmp_path_factory.mktemp("model") / "cnn.safetensors"
    model.save(saved)
    return model, report, saved


@pytest.mark.parametrize("seed", [SEED, SEED + 7])
@pytest.mark.parametrize("kind, target", [("cnn", 0.9), ("features", 0.8)])
def test_a_model_of_the_labelled_half_finds_the_delamination_in_the_other(parts, seed, kind, target):
    path, acq = parts[seed]
    model, report = train(path, kind=kind, features=FEATURES if kind == "features" else None, seed=1)
    prediction = predict(path, model)
    assert prediction.probabilities.shape == (*acq.truth.delaminated.shape, len(CLASSES))
    np.testing.assert_allclose(prediction.probabilities.sum(2), 1.0, rtol=1e-5)
    lower = acq.truth.delaminated.shape[0] // 2
    found = prediction.predicted[lower:] == CLASSES.index("delamination")
    assert iou(found, acq.truth.delaminated[lower:]) >= target
    # The report of the held-out side of the labelled half.
    assert report.classes == CLASSES and report.held_out_rows > 100 and report.train_rows > 500
    confusion = np.array(report.confusion)
    assert confusion.sum() == report.held_out_rows
    assert sum(report.balance["held-out"].values()) == report.held_out_rows
    assert report.f1[CLASSES.index("delamination")] >= target
    assert "no test signal equals a training signal" in report.leakage


def test_the_same_seed_gives_the_same_model_and_threads_only_round_differently(parts):
    path, _ = parts[SEED]
    trained = [train(path, seed=3, epochs=3, threads=t) for t in (1, 1, 2)]
    runs = [model for model, _ in trained]
    states = [m.network.state_dict() for m in runs]
    for name in states[0]:
        assert torch.equal(states[0][name], states[1][name]), name
    # Two threads add some sums up in another order: the split and the batches
    # are the same, the weights drift apart by rounding only.
    one, two = trained[0][1], trained[2][1]
    assert one.balance == two.balance and one.settings["split_how"] == two.settings["split_how"]
    rows = vekbase.open_scan(path).rows(0, 512)
    np.testing.assert_allclose(runs[0].probabilities(rows), runs[2].probabilities(rows), atol=1e-2)
    other = train(path, seed=4, epochs=3)[0].network.state_dict()
    assert not torch.equal(other["conv1.weight"], states[0]["conv1.weight"])


def test_a_model_file_loads_with_safetensors_and_json_alone(cnn, parts, monkeypatch):
    from safetensors.numpy import load_file
    from safetensors import safe_open

    model, _, saved = cnn
    with safe_open(str(saved), framework="np") as f:
        config = json.loads(f.metadata()["vekbase"])
    weights = load_file(str(saved))
    assert config["format"] == "vekbase-model" and config["classes"] == CLASSES
    assert config["input_length"] == 300 and config["samplerate"] == 250.0
    assert config["architecture"]["kind"] == "cnn" and config["preprocessing"]["scale"] == "int8 / 128"
    assert config["training"]["seed"] == 1 and set(config["metrics"]["f1"]) == set(CLASSES)
    np.testing.assert_array_equal(weights["conv1.weight"], model.network.conv1.weight.detach().numpy())

    def refused(*args, **kwargs):
        raise AssertionError("a model file must load without unpickling")

    for module, name in ((pickle, "load"), (pickle, "loads"), (torch, "load")):
        monkeypatch.setattr(module, name, refused)
    loaded = load_model(saved)
    assert loaded.sha256 == model.sha256 == vekbase.training.file_checksum(saved)
    rows = vekbase.open_scan(parts[SEED][0]).rows(100, 400)
    np.testing.assert_array_equal(loaded.probabilities(rows), model.probabilities(rows))


@pytest.mark.parametrize("samplerate, scanlen", [(250.0, 256), (125.0, 300)])
def test_a_model_refuses_a_scan_of_another_length_or_rate_naming_both(cnn, tmp_path, samplerate, scanlen):
    _, _, saved = cnn
    other = tmp_path / "other.h5vek"
    write_part(other, grid=(4, 6), scanlen=scanlen, samplerate=samplerate)
    with pytest.raises(ValueError) as caught:
        vekbase.open_scan(other).predict(load_model(saved))
    message = str(caught.value)
    assert "300 samples at 250 MHz" in message and f"{scanlen} samples at {samplerate:g} MHz" in message
    assert str(other) in message
    assert not (tmp_path / "other.predictions.safetensors").exists()


def test_files_that_are_no_model_are_refused(tmp_path, cnn, parts):
    # A scan predicts with a model; a model file is read by the models' own reader.
    with pytest.raises(TypeError, match="load_model"):
        vekbase.open_scan(parts[SEED][0]).predict(str(cnn[2]))
    from safetensors.numpy import save_file

    plain = tmp_path / "plain.safetensors"
    save_file({"w": np.zeros(3, np.float32)}, str(plain))
    text = tmp_path / "text.safetensors"
    text.write_bytes(b"not a model")
    for path in (plain, text):
        with pytest.raises(ValueError, match="not a vekbase model file"):
            load_model(path)


def test_training_refuses_leakage_between_the_sides(tmp_path):
    # Silent A-scans (all zero) are equal wherever they lie: on both sides they leak.
    path = tmp_path / "silent.h5vek"
    acq = write_part(path, grid=(24, 32))
    scan = vekbase.open_scan(path, lazy=False)
    data = scan.data.copy()
    data[::3] = 0
    vekbase.Scan.from_array(data, scan.header, scan.labels).save(path)
    with pytest.raises(LeakageError, match="equal a training signal"):
        train(path, epochs=1)
    _, report = train(path, epochs=1, allow_leakage=True)
    assert "equal a training signal" in report.leakage
    del acq


def test_a_dataset_file_trains_on_its_stored_split(parts, tmp_path):
    path, _ = parts[SEED]
    pooled = vekbase.Dataset.from_scans([path])
    train_rows, test_rows = pooled.split(0.3, by="block", block_size=6, seed=9)
    saved = tmp_path / "pooled.h5vekd"
    pooled.save(saved)
    with pytest.raises(ValueError, match="does not record its sampling rate"):
        train(saved, epochs=1)
    model, report = train(saved, samplerate=250.0, epochs=2)
    assert report.settings["split_how"] == "the dataset file's stored split"
    labelled = pooled.labels.values >= 0
    assert report.held_out_rows == int(labelled[test_rows].sum())
    assert report.train_rows == int(labelled[train_rows].sum())
    model.check(300, 250.0, "a scan")


def test_training_needs_labels_on_both_sides(tmp_path):
    path = tmp_path / "few.h5vek"
    write_part(path, grid=(24, 32), labelled_lines=0)
    with pytest.raises(ValueError, match="unsupervised|labelled"):
        train(path, epochs=1)


def test_prediction_reads_chunk_by_chunk_and_stores_a_layer(cnn, parts, tmp_path):
    model, _, saved = cnn
    path, acq = parts[SEED + 7]
    copy = tmp_path / "scan.h5vek"
    copy.write_bytes(path.read_bytes())
    lazy = vekbase.open_scan(copy)
    # Blocks smaller than a chunk of the file, and a scan in memory: the same numbers.
    prediction = lazy.predict(load_model(saved), save=True)
    assert not lazy.loaded
    small = predict(lazy, model, block_samples=1000)
    eager = predict(vekbase.open_scan(copy, lazy=False), model)
    np.testing.assert_allclose(small.probabilities, prediction.probabilities, atol=1e-5)
    np.testing.assert_allclose(eager.probabilities, prediction.probabilities, atol=1e-5)

    stored = load_prediction(copy)
    assert layer_path(copy) == str(tmp_path / "scan.predictions.safetensors")
    np.testing.assert_array_equal(stored.probabilities, prediction.probabilities)
    assert stored.classes == CLASSES and stored.model_name == model.name
    assert stored.model_sha256 == vekbase.training.file_checksum(saved)
    assert stored.header_hash == lazy.header.stable_hash()
    # The scan file is untouched, and saving labels into it keeps the layer.
    assert copy.read_bytes() == path.read_bytes()
    vekbase.io.write_labels(copy, vekbase.Labels(stored.predicted.ravel(), CLASSES))
    with h5py.File(copy, "r") as f:
        assert f["data"].shape == acq.data.shape
    np.testing.assert_array_equal(load_prediction(copy).probabilities, prediction.probabilities)


def test_a_damaged_layer_is_refused(tmp_path):
    bad = tmp_path / "scan.predictions.safetensors"
    bad.write_bytes(b"\x08\x00\x00\x00\x00\x00\x00\x00{}      ")
    with pytest.raises(ValueError, match="not a readable prediction layer"):
        load_prediction(bad)
    with pytest.raises(FileNotFoundError):
        load_prediction(tmp_path / "none.h5vek")


def vekbase_command(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "vekbase", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd)


def test_the_train_and_predict_commands(parts, tmp_path):
    path, acq = parts[SEED]
    model = tmp_path / "delamination.safetensors"
    done = vekbase_command("train", path, "-o", model, "--kind", "features", "--gate", -20, 80, "--gate", 150, 400,
                           "--gate", 30, 150, "--follow", FOLLOW, "--seed", 2, "--epochs", 30)
    assert done.returncode == 0, done.stderr
    assert "training" in done.stderr and "held_acc" in done.stderr  # the progress bar
    assert "confusion matrix" in done.stdout and "delamination" in done.stdout
    report = json.loads((tmp_path / "delamination.report.json").read_text())
    assert report["settings"]["seed"] == 2 and report["settings"]["kind"] == "features"
    assert len(report["confusion"]) == 3 and set(report["balance"]) == {"training", "held-out", "unlabeled"}
    assert (tmp_path / "delamination.confusion.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not list(tmp_path.glob(".*.tmp"))

    picture = tmp_path / "map.png"
    done = vekbase_command("predict", path, "--model", model, "--png", picture, "--labels", "-q")
    assert done.returncode == 0, done.stderr
    assert "delamination" in done.stdout and str(layer_path(path)) in done.stdout
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    lower = acq.truth.delaminated.shape[0] // 2
    stored = load_prediction(path)
    assert iou(stored.predicted[lower:] == 1, acq.truth.delaminated[lower:]) >= 0.8


def test_the_commands_report_problems_on_one_line(cnn, tmp_path):
    _, _, saved = cnn
    other = tmp_path / "short.h5vek"
    write_part(other, grid=(4, 6), scanlen=256)
    done = vekbase_command("predict", other, "--model", saved)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and "300 samples" in done.stderr and "256 samples" in done.stderr
    unlabeled = tmp_path / "unlabeled.h5vek"
    write_part(unlabeled, grid=(8, 8), labelled_lines=0)
    done = vekbase_command("train", unlabeled, "-o", tmp_path / "m.safetensors")
    assert done.returncode == 1 and "unlabeled.h5vek" in done.stderr and "labelled" in done.stderr
    assert not (tmp_path / "m.safetensors").exists()
    done = vekbase_command("predict", other, "other.h5vek", "--model", saved, "--png", tmp_path / "x.png")
    assert done.returncode == 2 and "one FILE" in done.stderr
