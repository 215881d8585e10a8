# SPDX-License-Identifier: MIT
"""python -m tarvik_mcap REC OUT.mcap: the same as the bno055-mcap command."""

import sys

from tarvik_mcap.cli import main

sys.exit(main())
