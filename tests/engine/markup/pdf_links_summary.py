#!/usr/bin/env python3
"""Prints the interactive parts of a PDF, one fact a line, from qpdf's JSON:

  outline <depth> <title> <action>    (action: GoTo page N, URI x, Launch x, ...)
  link <page> <action>
  dest <name> page <N>
  attachment <name>
  field <page> <type> [signed]
"""
import json
import subprocess
import sys


def main(path):
    doc = json.loads(subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-key=pages", path],
                                    check=True, capture_output=True).stdout)
    objects = doc["qpdf"][1]
    page_no = {p["object"]: p["pageposfrom1"] for p in doc["pages"]}

    def get(ref):
        if isinstance(ref, str) and ref.endswith(" R"):
            entry = objects.get("obj:" + ref, {})
            return entry.get("value", entry.get("stream", {}).get("dict"))
        return ref

    def text(value):
        return value[2:] if isinstance(value, str) and value[:2] in ("u:", "b:") else value

    names = {}
    catalog = get(next(v["value"]["/Root"] for k, v in objects.items() if k == "trailer"))
    name_tree = get(catalog.get("/Names")) or {}
    dests = get(name_tree.get("/Dests")) or {}
    pairs = get(dests.get("/Names")) or []
    for key, value in zip(pairs[0::2], pairs[1::2]):
        names[text(key)] = get(value)
    for name, d in names.items():
        print(f"dest {name} page {page_no.get(d[0], '?')}")
    files = get(name_tree.get("/EmbeddedFiles")) or {}
    pairs = get(files.get("/Names")) or []
    embedded = {}
    for key, spec in zip(pairs[0::2], pairs[1::2]):
        embedded[text(key)] = text(get(spec)['/F'])
        print(f"attachment {text(get(spec)['/F'])}")

    def action(a):
        a = get(a)
        if not a:
            return "none"
        kind = a["/S"][1:]
        if kind == "GoTo":
            d = get(a["/D"])
            if isinstance(d, str):
                d = names.get(text(d), ["?"])
            return f"GoTo page {page_no.get(d[0], '?')}"
        if kind == "GoToE":
            # The embedded file the action opens, by its name in the tree.
            name = text(get(get(a.get("/T", {})).get("/N", "")))
            return f"GoToE {embedded.get(name, 'missing ' + name)}"
        target = a.get("/URI", a.get("/F", ""))
        return f"{kind} {text(get(target))}"

    def walk(item, depth):
        while item:
            node = get(item)
            if "/First" in node:
                print(f"outline {depth} {text(node['/Title'])}")
                walk(node["/First"], depth + 1)
            else:
                print(f"outline {depth} {text(node['/Title'])} {action(node.get('/A'))}")
            item = node.get("/Next")

    outlines = get(catalog.get("/Outlines")) or {}
    walk(outlines.get("/First"), 1)

    for p in doc["pages"]:
        page = get(p["object"])
        for annot in get(page.get("/Annots")) or []:
            a = get(annot)
            if a.get("/Subtype") == "/Link":
                print(f"link {p['pageposfrom1']} {action(a.get('/A'))}")
            elif a.get("/FT") == "/Sig":
                print(f"field {p['pageposfrom1']} Sig" + (" signed" if "/V" in a else ""))


if __name__ == "__main__":
    main(sys.argv[1])
