"""The README's Python samples run as written.

The samples are one program in the order they appear (later ones use names
the tour defined, such as ``fields``), run in an empty directory, so a
renamed method, a changed result shape or a sample that no longer holds
fails here instead of in a reader's hands.
"""
import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def readme_samples():
    return PYTHON_BLOCK.findall(README.read_text(encoding="utf-8"))


def test_readme_python_samples_run_in_order(tmp_path, monkeypatch):
    samples = readme_samples()
    assert samples, "no ```python block found in README.md"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "readme"}
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        for number, sample in enumerate(samples, 1):
            code = compile(sample, f"README.md sample {number}", "exec")
            exec(code, namespace)
    printed = output.getvalue()
    # A few results the prose states outright.
    assert "(1, 1)\n" in printed
    assert "{'change': 'safe', 'steps': []}\n" in printed
    assert "Plan:\n  IndexLookup index=by_title kind=Unique\n" in printed
    assert "schema error: duplicate collection name: \"books\"\n" in printed
    assert (tmp_path / "library.qdb").is_file()
    assert (tmp_path / "restored.qdb").is_file()
