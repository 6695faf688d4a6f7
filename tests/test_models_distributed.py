"""Data-parallel training over torch.distributed (gloo, two processes on
127.0.0.1): the ranks and their DataLoader workers read every row once per
epoch between them, and training keeps the ranks' weights equal."""

import multiprocessing
import os
import queue

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="PyTorch is not installed: `make test` installs its CPU build "
                                            "(pip install torch==2.13.0) when it can be had")
pytest.importorskip("safetensors", reason="safetensors is not installed (extra 'torch')")
import torch.distributed as dist  # noqa: E402

from model_parts import write_part  # noqa: E402
from training_files import dataset_file, write_scans  # noqa: E402

WORLD = 2
# A rank that waits longer than this for the other fails its test instead of hanging the run.
PATIENCE = 240


def rank_main(rank, ports, results, rows_source, part):
    from datetime import timedelta

    from torch.utils.data import DataLoader

    from vekbase.models import train
    from vekbase.torch import ChunkedBatches

    os.environ["GLOO_SOCKET_IFNAME"] = "lo"
    try:
        if rank == 0:  # a free port, chosen by the system, told to the other rank
            store = dist.TCPStore("127.0.0.1", 0, WORLD, is_master=True, timeout=timedelta(seconds=PATIENCE),
                                  wait_for_workers=False)
            for _ in range(WORLD - 1):
                ports.put(store.port)
        else:
            port = ports.get(timeout=PATIENCE)
            store = dist.TCPStore("127.0.0.1", port, WORLD, is_master=False, timeout=timedelta(seconds=PATIENCE))
        dist.init_process_group("gloo", store=store, rank=rank, world_size=WORLD,
                                timeout=timedelta(seconds=PATIENCE))
        read = {}
        for workers in (0, 2):
            batches = ChunkedBatches(rows_source, 8, shuffle=True, seed=5, with_rows=True, buffer_chunks=1)
            for epoch in (0, 1):
                batches.set_epoch(epoch)
                loader = DataLoader(batches, batch_size=None, num_workers=workers,
                                    timeout=PATIENCE if workers else 0)
                rows = [b[2].numpy() for b in loader]
                read[(workers, epoch)] = np.concatenate(rows) if rows else np.empty(0, np.int64)
        model, report = train(part, seed=2, epochs=2, patience=2)
        state = {k: v.numpy().copy() for k, v in model.network.state_dict().items()}
        results.put((rank, "ok", (read, state, report.history)))
    except BaseException as e:  # noqa: BLE001 - reported to the test
        results.put((rank, "error", repr(e)))
    finally:
        if dist.is_initialized():
            dist.destroy_process_group()


def test_two_ranks_read_every_row_once_and_train_alike(tmp_path):
    rows_source = dataset_file(tmp_path, write_scans(tmp_path))  # 86 rows in chunks of 7
    part = tmp_path / "part.h5vek"
    write_part(part, grid=(24, 32))
    context = multiprocessing.get_context("spawn")
    ports, results = context.Queue(), context.Queue()
    ranks = [context.Process(target=rank_main, args=(r, ports, results, str(rows_source), str(part)))
             for r in range(WORLD)]
    for p in ranks:
        p.start()
    try:
        answers = {}
        while len(answers) < WORLD:
            try:
                rank, status, value = results.get(timeout=PATIENCE)
            except queue.Empty:
                pytest.fail(f"ranks {sorted(set(range(WORLD)) - set(answers))} did not answer")
            assert status == "ok", f"rank {rank}: {value}"
            answers[rank] = value
    finally:
        for p in ranks:
            p.join(timeout=PATIENCE)
            if p.is_alive():
                p.kill()
    for key in ((0, 0), (0, 1), (2, 0), (2, 1)):
        shares = [answers[r][0][key] for r in range(WORLD)]
        assert all(s.size for s in shares), key  # each rank has a share
        together = np.concatenate(shares)
        assert together.size == 86, key  # no row twice
        np.testing.assert_array_equal(np.sort(together), np.arange(86))
    # Another epoch, another order (the shares change hands).
    assert not np.array_equal(answers[0][0][(0, 0)], answers[0][0][(0, 1)])
    (read0, state0, history0), (read1, state1, history1) = answers[0], answers[1]
    for name in state0:
        np.testing.assert_array_equal(state0[name], state1[name], err_msg=name)
    assert [h["held_out_loss"] for h in history0] == [h["held_out_loss"] for h in history1]
