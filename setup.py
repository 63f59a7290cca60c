"""Builds the extension module `quarndb` with the project's CMake build, for `pip install .`.

Everything the build writes goes to a temporary directory outside the source tree, removed when
the build ends; a repeated `pip install` therefore builds from scratch.
"""
import atexit
import importlib.util
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def missing_build_requirements():
    """What the build needs from the interpreter running it and does not find there: pip without
    build isolation hands over the interpreter as it is, and setuptools' own error for a missing
    wheel ("invalid command 'bdist_wheel'") does not point at the cause."""
    missing = []
    try:
        import numpy
    except ImportError:
        missing.append("NumPy >= 1.23")
    else:
        major_minor = tuple(int(part) for part in re.findall(r"\d+", numpy.__version__)[:2])
        if major_minor < (1, 23):
            missing.append(f"NumPy >= 1.23 (it has {numpy.__version__})")
    if importlib.util.find_spec("setuptools") is None:
        missing.append("setuptools")
    # setuptools 70.1 and later write wheels themselves; earlier ones need the wheel package.
    elif (importlib.util.find_spec("setuptools.command.bdist_wheel") is None
          and importlib.util.find_spec("wheel") is None):
        missing.append("wheel")
    return missing


def announce(message):
    """Shows `message` once on the terminal, even while pip captures the build's output (which it
    shows only with -v or when the build fails); without a terminal, on standard error."""
    if not sys.stderr.isatty():
        try:
            with open("/dev/tty", "w") as terminal:
                terminal.write(message + "\n")
            return
        except OSError:
            pass
    print(message, file=sys.stderr, flush=True)


MISSING = missing_build_requirements()
if MISSING:
    sys.exit(f"setup.py: the interpreter running this build, {sys.executable}, lacks "
             f"{' and '.join(MISSING)}: install them for it, or run pip from an interpreter that "
             f"has them (on Debian /usr/bin/python3 with python3-numpy, python3-setuptools and "
             f"python3-wheel, or a venv made from it with --system-site-packages).")

from setuptools import Extension, setup  # noqa: E402  (only once the check above passed)
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def project_version():
    """The version in CMakeLists.txt's project() call, so the two cannot disagree."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*quarndb\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        sys.exit("setup.py: no project(quarndb VERSION ...) in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the CMake target of each extension, then copies the module where
    setuptools packs it."""

    def run(self):
        if self.inplace or getattr(self, "editable_mode", False):
            # An editable install would put the module into the source tree, and its finder
            # would map `quarndb` to the stub's directory instead of the module.
            sys.exit("setup.py: editable installs are not supported; use `pip install .`, or "
                     "`make build` and PYTHONPATH=build while working on the project")
        super().run()

    def build_extension(self, ext):
        for tool in ["cmake", "c++"]:
            if shutil.which(tool) is None:
                sys.exit(f"setup.py: `{tool}` not found; on Debian run scripts/install-deps")
        cmake_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(cmake_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            # The interpreter running this build: the module is built for its ABI and its NumPy.
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DBUILD_TESTING=OFF",
        ]
        if shutil.which("ninja") is not None:
            configure += ["-G", "Ninja"]
        announce("setup.py: building the quarndb module with CMake; this takes about a minute")
        subprocess.run(configure, check=True)
        # CMAKE_BUILD_PARALLEL_LEVEL in the environment limits the build's jobs.
        subprocess.run(["cmake", "--build", str(cmake_dir), "--target", ext.name], check=True)

        # The build names the module with the interpreter's extension suffix, as setuptools does.
        target = Path(self.get_ext_fullpath(ext.name))
        built = cmake_dir / target.name
        if not built.is_file():
            sys.exit(f"setup.py: the CMake build did not produce {built}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


# setuptools writes its build tree and the egg-info into the source tree by default; this build
# keeps them in one temporary directory instead, removed when the build process ends.
work_dir = tempfile.mkdtemp(prefix="quarndb-build-")
atexit.register(shutil.rmtree, work_dir, ignore_errors=True)

setup(
    version=project_version(),
    # The stub and its marker, installed as the directory `quarndb/` beside the extension module
    # `quarndb.*.so`: imports find the extension (a module file wins over a directory without
    # __init__.py), type checkers the stub (they need the py.typed of a package directory).
    packages=["quarndb"],
    package_dir={"quarndb": "python/quarndb"},
    package_data={"quarndb": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("quarndb", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": work_dir}, "egg_info": {"egg_base": work_dir}},
)
