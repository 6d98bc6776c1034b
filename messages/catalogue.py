"""Reads messages/catalogue.toml, the one source of every text the programs show.

    import catalogue
    catalogue.MSG[9]                  # message 9, UTF-8
    catalogue.TEXT["PromptHead"]      # a named text (engine texts and literals alike)
    catalogue.prompt("NICE", "V3.12")  # the prompt as the trace and the dialog show it

load(path) reads and checks another catalogue (the generator's tests use it).
"""
import os
import re
import tomllib

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalogue.toml")
ENCODING = "cp949"
_NAME = re.compile(r"[A-Z][A-Za-z0-9]*\Z")
_ID_NAME = re.compile(r"IDS_[A-Z0-9_]+\Z")


class CatalogueError(ValueError):
    pass


class Catalogue:
    """messages: [(id, name, text)] by id; texts and literals: [(name, text, message or None)]
    in the file's order (a text that stands for a message has its text)."""

    def __init__(self, messages, texts, literals):
        self.messages, self.texts, self.literals = messages, texts, literals


def _fail(what):
    raise CatalogueError(what)


def _entry(table, kind, index, allowed):
    where = "%s %d" % (kind, index + 1)
    if not isinstance(table, dict):
        _fail("%s: not a table" % where)
    unknown = sorted(set(table) - set(allowed))
    if unknown:
        _fail("%s: unknown key %s" % (where, ", ".join(unknown)))
    return where


def _text(where, value):
    if not isinstance(value, str) or not value:
        _fail("%s: the text must be a non-empty string" % where)
    try:
        value.encode(ENCODING)
    except UnicodeEncodeError as e:
        _fail("%s: %r cannot be written in code page 949" % (where, value[e.start:e.end]))
    return value


def load(path=SOURCE):
    with open(path, "rb") as f:
        try:
            data = tomllib.load(f)
        except tomllib.TOMLDecodeError as e:
            _fail("%s: %s" % (path, e))
    unknown = sorted(set(data) - {"message", "text", "literal"})
    if unknown:
        _fail("unknown table %s" % ", ".join(unknown))

    messages = []
    for i, m in enumerate(data.get("message", [])):
        where = _entry(m, "message", i, ("id", "name", "text"))
        if not isinstance(m.get("id"), int) or m["id"] != i + 1:
            _fail("%s: its id must be %d (numbered from 1 in order, without gaps)" % (where, i + 1))
        if not isinstance(m.get("name"), str) or not _ID_NAME.match(m["name"]):
            _fail("%s: its name must be IDS_ and capitals" % where)
        messages.append((m["id"], m["name"], _text(where, m.get("text"))))
    if not messages:
        _fail("no message")
    by_id = {id: text for id, _, text in messages}

    def named(kind, allowed):
        out = []
        for i, t in enumerate(data.get(kind, [])):
            where = _entry(t, kind, i, allowed)
            if not isinstance(t.get("name"), str) or not _NAME.match(t["name"]):
                _fail("%s: its name must be a word in CamelCase" % where)
            where = "%s %s" % (kind, t["name"])
            if "message" in t:
                if "text" in t or t["message"] not in by_id:
                    _fail("%s: `message` names a message of the catalogue, instead of a text" % where)
                out.append((t["name"], by_id[t["message"]], t["message"]))
            else:
                out.append((t["name"], _text(where, t.get("text")), None))
        return out

    texts = named("text", ("name", "text", "message"))
    literals = named("literal", ("name", "text"))
    seen = set()
    for name in [m[1] for m in messages] + [t[0] for t in texts + literals]:
        if name in seen:
            _fail("%s: named twice" % name)
        seen.add(name)
    return Catalogue(messages, texts, literals)


def macro(name):
    """The C macro of a literal: FtpTimeout -> KORV_TEXT_FTP_TIMEOUT."""
    return "KORV_TEXT_" + re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).upper()


_catalogue = load()
MSG = {id: text for id, _, text in _catalogue.messages}
TEXT = {name: text for name, text, _ in _catalogue.texts + _catalogue.literals}


def prompt(van, version):
    return TEXT["PromptHead"] + van + TEXT["PromptMiddle"] + version + TEXT["PromptTail"]
