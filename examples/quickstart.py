"""Placeholder main job until the Python API lands: shows the module loads."""
import quillstore

print(f"quillstore {quillstore.__version__}")
