"""The README's Products section runs as written."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_products_section_examples_run():
    pytest.importorskip("polars")
    text = README.read_text()
    start = text.index("## Products")
    section = text[start:text.index("\n## ", start + 1)]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert blocks
    for block in blocks:
        exec(compile(block, "README.md (Products)", "exec"), {})
