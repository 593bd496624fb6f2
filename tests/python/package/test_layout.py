"""The Layout section of CONTRIBUTING.md matches the tree: every path it names exists,
and every file of the folders whose files it lists one by one is named."""

import os
import re

import pytest

from support.paths import ROOT

# Folders whose every file (or subfolder) the Layout section names.
LISTED_ONE_BY_ONE = ["python/simwire", "python/simwire/standin", "scripts"]


def layout_bullets():
    with open(os.path.join(ROOT, "CONTRIBUTING.md"), encoding="utf-8") as file:
        text = file.read()
    start = text.index("\n## Layout\n")
    end = text.find("\n## ", start + 1)
    section = text[start : end if end >= 0 else len(text)]
    return [re.findall(r"`([^`]+)`", bullet) for bullet in section.split("\n- ")[1:]]


def resolve(bullet):
    """Each path named in a bullet, as found: from the top of the tree, else
    within the bullet's first folder or a folder named before it there."""
    folders = [""]
    found = {}
    for name in bullet:
        for base in [""] + folders[1:]:
            path = os.path.normpath(os.path.join(base, name))
            if os.path.exists(os.path.join(ROOT, path)):
                break
        else:
            path = None
        found[name] = path
        if path is not None and os.path.isdir(os.path.join(ROOT, path)):
            folders.append(path)
    return found


def test_every_path_the_layout_names_exists():
    missing = [
        name
        for bullet in layout_bullets()
        for name, path in resolve(bullet).items()
        if path is None
    ]
    assert missing == []


@pytest.mark.parametrize("folder", LISTED_ONE_BY_ONE)
def test_the_layout_names_every_file_of(folder):
    named = {path for bullet in layout_bullets() for path in resolve(bullet).values() if path}
    entries = [
        entry
        for entry in sorted(os.listdir(os.path.join(ROOT, folder)))
        if not entry.startswith((".", "__pycache__"))
        and not entry.endswith((".so", ".pyd"))
        and entry != "_peer_names.py"
    ]
    unnamed = [
        entry for entry in entries if os.path.normpath(os.path.join(folder, entry)) not in named
    ]
    assert unnamed == []
