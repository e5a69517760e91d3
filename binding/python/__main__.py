"""``python -m quillstore``: the command-line tool."""
