"""`cmake --install` gives a package tree that imports on its own, outside the build tree."""
import os
import subprocess
import sys
import textwrap

from build_overlay import build_files, overlaid, written


def test_installed_tree_imports_every_module(tmp_path, build_dir):
    # The install writes its manifest into the build folder: an overlay takes it.
    prefix, before = tmp_path / "prefix", build_files(build_dir)
    subprocess.run([*overlaid(build_dir, tmp_path / "overlay"), "cmake", "--install",
                    str(build_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True, text=True, timeout=300)
    assert written(build_dir, before) == []
    site = next(prefix.glob("lib/python3*/site-packages"))
    modules = (build_dir / "modules.txt").read_text().split()
    assert "solvarin_client.utils.run_status" in modules
    assert not (site / "solvarin_probe").exists()

    code = textwrap.dedent("""
        import importlib, sys
        site = sys.argv[1]
        for name in sys.argv[2:]:
            module = importlib.import_module(name)
            assert module.__file__.startswith(site), (name, module.__file__)
        print("imported", len(sys.argv) - 2)
    """)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    env["HOME"] = str(tmp_path / "home")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc = subprocess.run([sys.executable, "-c", code, str(site), *modules], cwd=elsewhere,
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"imported {len(modules)}"
