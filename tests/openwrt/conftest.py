"""The system stories' fixtures and checks (tests/system/conftest.py: the
sandbox root, the celld helpers, the secret sweep at the end), for the
OpenWrt stories."""

import importlib.util
import pathlib

_path = pathlib.Path(__file__).resolve().parents[1] / "system" / "conftest.py"
_spec = importlib.util.spec_from_file_location("system_conftest", _path)
_system = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_system)
globals().update({k: v for k, v in vars(_system).items() if not k.startswith("__")})
