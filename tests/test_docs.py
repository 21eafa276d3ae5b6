"""The guide holds together: every relative link of the README and of docs/ reaches a file, and a heading
of it where the link names one; help() of each public module and entry point names a page of the guide."""
import importlib
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
CODE = re.compile(r"^```.*?^```|`[^`\n]*`", re.M | re.S)  # fenced blocks and code spans hold no links
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(page):
    """GitHub's anchors of the page's headings: lower case, punctuation but '-' and '_' dropped, spaces
    to '-', a repeated one numbered."""
    seen, out = {}, set()
    for heading in re.findall(r"^#{1,6} +(.+?) *#*$", re.sub(r"^```.*?^```", "", page.read_text(), flags=re.M | re.S),
                              re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        out.add(slug if slug not in seen else f"{slug}-{seen[slug]}")
        seen[slug] = seen.get(slug, 0) + 1
    return out


LINKS = [(page, target) for page in PAGES for target in LINK.findall(CODE.sub("", page.read_text()))
         if not re.match(r"[a-z]+:", target)]


def test_the_pages_link_to_each_other():
    assert len(LINKS) > 50


@pytest.mark.parametrize("page, target", LINKS, ids=[f"{p.name}->{t}" for p, t in LINKS])
def test_link_resolves(page, target):
    path, _, anchor = target.partition("#")
    file = (page.parent / path).resolve() if path else page
    assert file.exists()
    if anchor:
        assert anchor in anchors(file)


MODULES = ["zyvdriver", "zyvdriver.compiler", "zyvdriver.compiler.assembler", "zyvdriver.compiler.qcmd_asm",
           "zyvdriver.compiler.kor_wave", "zyvdriver.korwave", "zyvdriver.korwave.kernel",
           "zyvdriver.korwave._pipeline", "zyvdriver.korwave._ir", "zyvdriver.korwave._rules",
           "zyvdriver.korwave._checkers", "zyvdriver.korwave._optimizations", "zyvdriver.korwave._translate",
           "zyvdriver.korwave._functions", "zyvdriver.korwave._simulator", "zyvdriver.korwave._errors"]
ENTRIES = [("zyvdriver.korwave.kernel", "kernel"), ("zyvdriver.korwave._pipeline", "pipeline"),
           ("zyvdriver.compiler.assembler", "Abi"), ("zyvdriver.compiler.kor_wave", "InsChannel"),
           ("zyvdriver.compiler.qcmd_asm", "Assembler")]


@pytest.mark.parametrize("module, name", [(m, None) for m in MODULES] + ENTRIES)
def test_help_names_a_page_of_the_guide(module, name):
    obj = importlib.import_module(module)
    doc = (getattr(obj, name) if name else obj).__doc__
    pages = re.findall(r"docs/[\w-]+\.md", doc.partition("Guide: ")[2])
    assert pages and all((ROOT / page).exists() for page in pages)
