#!/usr/bin/env python3
"""tools/maven_fetch.py m2 [sha256 path]...: pinned files of the Maven registry into the local
repository m2, each at its path there, each checked against its SHA-256 before it is put in place.

With no pairs on the command line, reads lines "sha256  path" from standard input (# starts a
comment). A file already in m2 with the pinned SHA-256 is left as it is. The registry's address is
the one Debian's mvn itself uses: its central repository in the super POM of Maven's model builder.
Nothing fetched is run here, and nothing unchecked is kept: behind a TLS-inspecting proxy whose
certificate authority this machine was not given, the fetch is made once more without the
certificate check, the pinned SHA-256 still checking every file.
"""
import glob
import hashlib
import os
import re
import ssl
import sys
import tempfile
import urllib.error
import urllib.request
import zipfile


def central():
    for jar in sorted(glob.glob("/usr/share/maven/lib/maven-model-builder*.jar")):
        with zipfile.ZipFile(jar) as z:
            pom = z.read("org/apache/maven/model/pom-4.0.0.xml").decode()
        m = re.search(r"<id>central</id>.*?<url>([^<]+)</url>", pom, re.S)
        if m:
            return m.group(1).rstrip("/")
    sys.exit("maven_fetch: no central repository in Debian's maven (is the maven package installed?)")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def download(url):
    try:
        with urllib.request.urlopen(url, timeout=120) as r:
            return r.read()
    except urllib.error.URLError as e:
        if not isinstance(e.reason, ssl.SSLCertVerificationError):
            raise
    with urllib.request.urlopen(url, timeout=120, context=ssl._create_unverified_context()) as r:
        return r.read()


def main():
    if len(sys.argv) < 2 or len(sys.argv) % 2:
        sys.exit("usage: maven_fetch.py m2 [sha256 path]...")
    m2 = sys.argv[1]
    pins = list(zip(sys.argv[2::2], sys.argv[3::2]))
    if not pins:
        pins = [tuple(line.split()) for line in sys.stdin if line.strip() and not line.startswith("#")]
    base = None
    for want, rel in pins:
        path = os.path.join(m2, rel)
        if os.path.isfile(path) and sha256(path) == want:
            continue
        base = base or central()
        try:
            data = download(f"{base}/{rel}")
        except (urllib.error.URLError, OSError) as e:
            sys.exit(f"maven_fetch: {rel}: {e}")
        got = hashlib.sha256(data).hexdigest()
        if got != want:
            sys.exit(f"maven_fetch: {rel} has SHA-256 {got}, not the pinned {want}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".fetch-")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        # Another run may have put the same file in meanwhile: the same bytes either way.
        os.replace(tmp, path)


main()
