"""python3 -m quarnix: see quarnix._cli."""

import sys

from ._cli import main

sys.exit(main())
