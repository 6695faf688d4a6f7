"""The baseline networks: a small 1-D CNN over A-scans and a small classifier
over per-A-scan features.

Both take the A-scans as the training reader gives them (float32 rows of int8
values) and scale inside, so the model file says all there is to know about
its input.  The CNN is kept lean (few channels, early striding and pooling):
predicting a whole scan should cost about what reading it does.
"""

from __future__ import annotations

import torch
import torch.nn.functional as F
from torch import nn

__all__ = ["AScanCNN", "FeatureNet"]

#: int8 full scale: the CNN sees samples in [-1, 1).
SCALE = 1.0 / 128.0


class Standardize(nn.Module):
    """(x - mean) / std per feature, undefined values (NaN) as the mean; the
    statistics are the training side's, stored with the weights."""

    def __init__(self, size: int) -> None:
        super().__init__()
        self.register_buffer("mean", torch.zeros(size))
        self.register_buffer("std", torch.ones(size))

    def fit(self, x: torch.Tensor) -> None:
        finite = torch.isfinite(x)
        count = finite.sum(0).clamp(min=1)
        mean = torch.where(finite, x, 0).sum(0) / count
        var = (torch.where(finite, x - mean, 0) ** 2).sum(0) / count
        self.mean.copy_(mean)
        self.std.copy_(torch.where(var > 0, var.sqrt(), torch.ones_like(var)))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.nan_to_num((x - self.mean) / self.std, nan=0.0, posinf=0.0, neginf=0.0)


class AScanCNN(nn.Module):
    """A 1-D CNN over A-scans of ``input_length`` samples: a strided
    convolution (``width`` filters of 8 samples, every 4th sample), two more
    after max-pooling by 2 (the last dilated, to see from the front surface to
    the interface), global max and mean pooling, and a small head; per-A-scan
    ``extra`` numbers (gate maps) join before the head."""

    def __init__(self, classes: int, input_length: int, width: int = 4, extra: int = 0, hidden: int = 32) -> None:
        super().__init__()
        if input_length < 64:
            raise ValueError(f"the CNN needs A-scans of at least 64 samples, not {input_length}")
        self.conv1 = nn.Conv1d(1, width, 8, stride=4)
        self.conv2 = nn.Conv1d(width, width, 3)
        self.conv3 = nn.Conv1d(width, 2 * width, 3, dilation=2)
        self.extra = Standardize(extra) if extra else None
        self.hidden = nn.Linear(4 * width + extra, hidden)
        self.out = nn.Linear(hidden, classes)

    def forward(self, x: torch.Tensor, extra: torch.Tensor | None = None) -> torch.Tensor:
        # The scale goes into the first filters (a pass over the input saved),
        # and each ReLU follows its max-pooling (the same: ReLU keeps order), on
        # half the values.
        h = F.conv1d(x.unsqueeze(1), self.conv1.weight * SCALE, self.conv1.bias, stride=self.conv1.stride)
        h = F.relu(F.max_pool1d(h, 2), inplace=True)
        h = F.relu(F.max_pool1d(self.conv2(h), 2), inplace=True)
        h = F.relu(self.conv3(h), inplace=True)
        pooled = [h.amax(2), h.mean(2)]
        if self.extra is not None:
            if extra is None:
                raise ValueError("this CNN takes gate-map inputs beside the A-scans")
            pooled.append(self.extra(extra))
        return self.out(F.relu(self.hidden(torch.cat(pooled, 1)), inplace=True))


class FeatureNet(nn.Module):
    """A small classifier of per-A-scan features (standardised, one hidden layer)."""

    def __init__(self, classes: int, features: int, hidden: int = 32) -> None:
        super().__init__()
        self.extra = Standardize(features)
        self.hidden = nn.Linear(features, hidden)
        self.out = nn.Linear(hidden, classes)

    def forward(self, x: torch.Tensor | None, extra: torch.Tensor | None = None) -> torch.Tensor:
        if extra is None:
            raise ValueError("the feature baseline takes per-A-scan features")
        return self.out(F.relu(self.hidden(self.extra(extra)), inplace=True))
