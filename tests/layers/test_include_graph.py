#!/usr/bin/env python3
# scripts/include-graph against small trees made here: one that keeps the rule passes, and each
# way of breaking it (an include of src/daemon/ from below, by its folder or by a relative path;
# an include of a folder beside or above in the layers; a folder in no layer; an include of a
# header that does not exist) fails and names the line.
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "include-graph"

# A tree that keeps the rule: the root includes everything, the subsystems include core/ and
# util/ and their own folder, and a bare name that is no header of ours (a library's) is left
# alone.
GOOD = {
    "daemon/daemon.h": '#include "core/config.h"\n#include "meter/link.h"\n',
    "daemon/main.cpp": '#include "daemon/daemon.h"\n#include "util/util.h"\n',
    "meter/link.h": '#include "core/config.h"\n',
    "meter/link.cpp": '#include "link.h"\n#include "meter/link.h"\n#include "httplib.h"\n',
    "core/config.h": '#include <string>\n#include "util/util.h"\n',
    "util/util.h": "// nothing\n",
    "tacho/request.h": '#include "core/config.h"\n',
    "molit/report.h": '#include "core/config.h"\n',
}


def run(files, *args):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, "src", name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), "--root", root, *args],
                              capture_output=True, text=True, timeout=30)


class IncludeGraph(unittest.TestCase):
    def test_a_tree_that_keeps_the_rule_passes(self):
        r = run(GOOD, "check")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"^include-graph: OK, .*\(10 includes in 7 files\)\n$")

    def test_each_way_of_breaking_it_fails_and_names_the_line(self):
        cases = [
            ("meter/link.cpp", '#include "daemon/daemon.h"',
             'src/meter/link.cpp:2: #include "daemon/daemon.h"'),
            ("core/config.h", '  #  include  "daemon/daemon.h"',
             'src/core/config.h:2: #  include  "daemon/daemon.h"'),
            ("core/config.h", '#include "../daemon/daemon.h"',
             'src/core/config.h:2: #include "../daemon/daemon.h"'),
            ("meter/link.h", '#include "metre/link.h"',
             'src/meter/link.h:2: #include "metre/link.h": no such header in src/'),
            ("util/util.h", '#include "util/utils.h"',
             'src/util/util.h:2: #include "util/utils.h": no such header in src/'),
            ("core/config.h", '#include "meter/link.h"',
             'src/core/config.h:2: #include "meter/link.h": core/ may include only the layers '
             'below it'),
            ("molit/report.h", '#include "tacho/request.h"',
             'src/molit/report.h:2: #include "tacho/request.h": molit/ may include only the '
             'layers below it'),
            ("gadget/thing.h", '#include "core/config.h"',
             'src/gadget/: a folder in no layer (LAYERS in scripts/include-graph)'),
        ]
        for name, line, expected in cases:
            with self.subTest(line=line, file=name):
                files = dict(GOOD)
                files[name] = files.get(name, "// a header\n").split("\n")[0] + "\n" + line + "\n"
                r = run(files, "check")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("OK", r.stdout)
                self.assertEqual(r.stdout.splitlines(), [expected])

    def test_a_tree_with_no_includes_does_not_pass(self):
        r = run({"core/a.h": "// nothing\n"}, "check")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no includes found", r.stderr)

    def test_the_picture_counts_includes_and_draws_an_arrow_up_into_the_root_red(self):
        files = dict(GOOD)
        files["meter/link.cpp"] += '#include "daemon/daemon.h"\n'
        r = run(files, "dot")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('{ rank=source; "daemon"; }', r.stdout)
        self.assertIn('{ rank=same; "molit"; "tacho"; }', r.stdout)
        self.assertIn('{ rank=same; "core"; }', r.stdout)
        self.assertIn('"daemon" -> "core" [label="1"];', r.stdout)
        self.assertIn('"daemon" -> "util" [label="1"];', r.stdout)
        self.assertRegex(r.stdout, r'"meter" -> "daemon" \[label="1", color=red')
        self.assertIn('"meter" -> "core" [label="1"];', r.stdout)
        self.assertNotIn('"meter" -> "meter"', r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
