#!/usr/bin/env python3
"""The README and the pages of docs/ as a newcomer reads them from a checkout: the README stays
short and links every page, and every relative link of every page leads to a file (and a
heading, when it names one) that is there.

Run as: docs_test.py --root DIR [unittest arguments]
"""

import argparse
import os
import re
import sys
import unittest

CONFIG = None
README_LIMIT = 15 * 1024
LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchors(text):
    """The anchors of a Markdown page: its headings as GitHub spells them, and explicit ids."""
    found = set(re.findall(r'<a id="([^"]+)"></a>', text))
    code = False
    for line in text.splitlines():
        if line.startswith("```"):
            code = not code
        if code or not line.startswith("#"):
            continue
        title = re.sub(r"<[^>]+>", "", line.lstrip("#").strip()).lower()
        found.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return found


class Docs(unittest.TestCase):
    def read(self, path):
        with open(os.path.join(CONFIG.root, path), encoding="utf-8") as page:
            return page.read()

    def pages(self):
        return ["README.md"] + sorted("docs/" + name for name in os.listdir(os.path.join(CONFIG.root, "docs"))
                                      if name.endswith(".md"))

    def test_readme_is_short_and_links_every_page(self):
        self.assertLessEqual(len(self.read("README.md").encode("utf-8")), README_LIMIT)
        linked = {target.split("#")[0] for target in LINK.findall(self.read("README.md"))}
        for page in self.pages()[1:]:
            self.assertIn(page, linked)

    def test_every_relative_link_leads_somewhere(self):
        for page in self.pages():
            text = self.read(page)
            for target in LINK.findall(text):
                if re.match(r"^[a-z]+:", target):
                    continue
                with self.subTest(page=page, target=target):
                    path, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(os.path.join(CONFIG.root, linked)), linked)
                    if anchor and linked.endswith(".md"):
                        self.assertIn(anchor, anchors(self.read(linked)))


def main():
    global CONFIG
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--root", required=True)
    CONFIG, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
