#!/usr/bin/env python3
"""Provide the xsf special-function headers for the build.

xsf (header-only, needed for the Hankel functions ``xsf::amos::besh``) ships
inside the SciPy source distribution.  This script finds that one file through
the package index's simple API, checks its SHA-256 against the digest pinned
below (and against the index's own digest when it publishes one), and unpacks
only ``subprojects/xsf/include`` plus the xsf licence into a cache outside the
source tree.  It prints the include directory on stdout.

Order of preference, so that a build without network still works:
  1. ``XSF_INCLUDE_DIR`` (environment): headers already on disk, used as is;
  2. the cache, when it already holds the unpacked headers;
  3. a download.

The index address and certificate bundle are pip's: ``PIP_INDEX_URL`` /
``PIP_EXTRA_INDEX_URL`` / ``PIP_CERT``, then pip's configuration files, then
pip's own defaults.  Only the standard library is used, so the script runs
inside an isolated build environment.
"""

from __future__ import annotations

import argparse
import hashlib
import html.parser
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request
from pathlib import Path

SCIPY_VERSION = "1.18.1"
SDIST_NAME = f"scipy-{SCIPY_VERSION}.tar.gz"
SDIST_SHA256 = "52c4b7422442aba924d03ad4019852b08a92e64ea187b933135687bfe2747307"
MEMBER_PREFIX = f"scipy-{SCIPY_VERSION}/subprojects/xsf/"
WANTED = ("include/", "LICENSE")
MARKER = "xsf/amos.h"


def log(msg: str) -> None:
    print(f"fetch_xsf: {msg}", file=sys.stderr)


def cache_root() -> Path:
    explicit = os.environ.get("NEAR_INTERFACE_CACHE_DIR")
    if explicit:
        return Path(explicit)
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "near-interface-accel"


def target_dir(root: Path) -> Path:
    return root / f"xsf-scipy-{SCIPY_VERSION}-{SDIST_SHA256[:12]}"


# ---- where pip would look ---------------------------------------------------


def _pip(*args: str) -> str:
    """Run the interpreter's pip in isolated mode (so an isolated build
    environment's path tricks do not hide it); '' when that fails."""
    try:
        res = subprocess.run(
            [sys.executable, "-I", *args],
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return ""
    return res.stdout if res.returncode == 0 else ""


def _pip_config() -> dict[str, str]:
    out = _pip("-m", "pip", "config", "list")
    values: dict[str, str] = {}
    for line in out.splitlines():
        m = re.match(r"^([\w.:-]+)='(.*)'$", line.strip())
        if m:
            key = m.group(1).split(".", 1)[-1]
            values.setdefault(key, m.group(2))
    return values


def _pip_default_index() -> str:
    code = "from pip._internal.models.index import PyPI; print(PyPI.simple_url)"
    out = _pip("-c", code).strip()
    if out:
        return out
    # pip documents its default in the help of --index-url
    m = re.search(r"--index-url.*?\(default\s+(\S+?)\)", _pip("-m", "pip", "install", "--help"), re.S)
    return m.group(1) if m else ""


def _pip_default_cert() -> str:
    code = "from pip._vendor import certifi; print(certifi.where())"
    return _pip("-c", code).strip()


def index_urls() -> list[str]:
    config = _pip_config()
    primary = os.environ.get("PIP_INDEX_URL") or config.get("index-url") or _pip_default_index()
    extra = os.environ.get("PIP_EXTRA_INDEX_URL") or config.get("extra-index-url") or ""
    urls = [u for u in [primary, *extra.split()] if u]
    if not urls:
        raise SystemExit("fetch_xsf: no package index known (set PIP_INDEX_URL or XSF_INCLUDE_DIR)")
    return urls


def ssl_context() -> ssl.SSLContext:
    cert = os.environ.get("PIP_CERT") or _pip_config().get("cert") or _pip_default_cert()
    if cert and os.path.exists(cert):
        return ssl.create_default_context(cafile=cert)
    return ssl.create_default_context()


# ---- the simple API (PEP 691 JSON, PEP 503 HTML) ----------------------------


class _Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            href = dict(attrs).get("href")
            if href:
                self.links.append(href)


def find_sdist(index: str, ctx: ssl.SSLContext) -> tuple[str, str | None]:
    """URL of the sdist and the index's SHA-256 for it (None if not given)."""
    page = index.rstrip("/") + "/scipy/"
    if page.startswith("file:"):  # a local index keeps each project's page in index.html
        page += "index.html"
    req = urllib.request.Request(
        page,
        headers={"Accept": "application/vnd.pypi.simple.v1+json, text/html;q=0.1"},
    )
    with urllib.request.urlopen(req, context=ctx, timeout=120) as resp:
        body = resp.read()
        ctype = resp.headers.get("Content-Type", "")
        base = resp.geturl()
    if "json" in ctype:
        for f in json.loads(body).get("files", []):
            if f.get("filename") == SDIST_NAME:
                url = urllib.parse.urljoin(base, f["url"])
                return url, (f.get("hashes") or {}).get("sha256")
    else:
        parser = _Links()
        parser.feed(body.decode("utf-8", "replace"))
        for href in parser.links:
            url = urllib.parse.urljoin(base, href)
            path, _, frag = url.partition("#")
            if path.rsplit("/", 1)[-1] == SDIST_NAME:
                digest = frag[len("sha256="):] if frag.startswith("sha256=") else None
                return path, digest
    raise LookupError(f"{SDIST_NAME} not listed at {page}")


def download(url: str, ctx: ssl.SSLContext, dest: Path) -> str:
    digest = hashlib.sha256()
    with urllib.request.urlopen(url, context=ctx, timeout=300) as resp, open(dest, "wb") as fh:
        while chunk := resp.read(1 << 20):
            digest.update(chunk)
            fh.write(chunk)
    return digest.hexdigest()


def unpack(archive: Path, dest: Path) -> None:
    """Extract the xsf headers and licence only, refusing anything that is
    not a plain file or directory below the expected prefix."""
    with tarfile.open(archive, "r:gz") as tar:
        for member in tar:
            if not member.name.startswith(MEMBER_PREFIX):
                continue
            rel = member.name[len(MEMBER_PREFIX):]
            if not rel.startswith(WANTED):
                continue
            parts = Path(rel).parts
            if Path(rel).is_absolute() or ".." in parts:
                raise SystemExit(f"fetch_xsf: unsafe member {member.name!r}")
            out = dest.joinpath(*parts)
            if member.isdir():
                out.mkdir(parents=True, exist_ok=True)
            elif member.isfile():
                out.parent.mkdir(parents=True, exist_ok=True)
                src = tar.extractfile(member)
                assert src is not None
                with src, open(out, "wb") as fh:
                    shutil.copyfileobj(src, fh)
            else:
                raise SystemExit(f"fetch_xsf: refusing link or device {member.name!r}")


def fetch(root: Path) -> Path:
    final = target_dir(root)
    ctx = ssl_context()
    errors = []
    for index in index_urls():
        try:
            url, index_digest = find_sdist(index, ctx)
        except Exception as exc:  # try the next index
            errors.append(f"{index}: {exc}")
            continue
        if index_digest and index_digest.lower() != SDIST_SHA256:
            raise SystemExit(f"fetch_xsf: the index lists {SDIST_NAME} with sha256 {index_digest}, "
                             f"expected {SDIST_SHA256}")
        root.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=root, prefix=".fetch-") as tmp:
            archive = Path(tmp) / SDIST_NAME
            log(f"downloading {url}")
            got = download(url, ctx, archive)
            if got != SDIST_SHA256:
                raise SystemExit(f"fetch_xsf: sha256 of {SDIST_NAME} is {got}, expected {SDIST_SHA256}")
            staging = Path(tmp) / "unpacked"
            unpack(archive, staging)
            if not (staging / "include" / MARKER).is_file():
                raise SystemExit(f"fetch_xsf: {MARKER} missing from {SDIST_NAME}")
            try:
                os.replace(staging, final)  # atomic: concurrent builds see all or nothing
            except OSError:
                if not (final / "include" / MARKER).is_file():
                    raise
        return final / "include"
    raise SystemExit("fetch_xsf: could not find the SciPy source distribution:\n  " + "\n  ".join(errors))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cache-dir", type=Path, default=None, help="cache root (default: user cache)")
    args = parser.parse_args()

    override = os.environ.get("XSF_INCLUDE_DIR")
    if override:
        if not (Path(override) / MARKER).is_file():
            raise SystemExit(f"fetch_xsf: XSF_INCLUDE_DIR={override} has no {MARKER}")
        print(Path(override).resolve())
        return 0
    root = args.cache_dir or cache_root()
    cached = target_dir(root) / "include"
    if (cached / MARKER).is_file():
        print(cached)
        return 0
    print(fetch(root))
    return 0


if __name__ == "__main__":
    sys.exit(main())
