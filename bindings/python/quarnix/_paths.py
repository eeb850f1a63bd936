"""Entry paths: how Python's names meet the archive's."""

import os


def key(name):
    """The form in which two paths of one entry compare equal: either
    separator, as the archive and the library take them."""
    return name.replace("\\", "/")


def stored(name):
    """`name` as the archive stores it, as bytes: "\\" between its
    components, undecodable bytes given back as they came."""
    if not isinstance(name, str):
        name = os.fsdecode(name)
    return name.replace("/", "\\").encode("utf-8", "surrogateescape")


def archive_name(disk_path):
    """The entry name a disk path stands for, as tar keeps names: relative,
    its leading separators dropped, "." components and repeated separators
    counting as nothing. None when it holds a ".." or is nothing."""
    text = os.fsdecode(disk_path).replace("\\", "/")
    parts = [p for p in text.split("/") if p not in ("", ".")]
    if not parts or ".." in parts or ":" in parts[0]:
        return None
    return "/".join(parts)
