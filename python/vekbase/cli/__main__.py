"""``python -m vekbase.cli``, as ``python -m vekbase``."""

import sys

from . import main

sys.exit(main())
