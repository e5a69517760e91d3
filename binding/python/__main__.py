"""``python -m quillstore``: the command-line tool (see ``quillstore._cli``)."""

import sys

from quillstore._cli import main

sys.exit(main())
