import mimetypes

import pytest

from solvarin_client.utils.file_kind_utils import FileKindUtils

CODE = [
    ".py", ".js", ".ts", ".java", ".cpp", ".c", ".cs", ".php", ".rb", ".go", ".rs", ".swift",
    ".kt", ".scala", ".sh", ".bat", ".ps1", ".html", ".css", ".xml", ".yaml", ".yml", ".json",
    ".ini", ".cfg", ".conf",
]
SUPPORTED = {
    "CODE": CODE,
    "TEXT": [".txt", ".md", ".log", ".csv", ".tsv", ".rtf"],
    "IMAGE": [".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg", ".webp", ".tiff", ".ico"],
    "DOCUMENT": [".pdf", ".doc", ".docx", ".odt"],
    "SPREADSHEET": [".xls", ".xlsx", ".ods"],
    "PRESENTATION": [".ppt", ".pptx", ".odp"],
    "AUDIO": [".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a"],
    "VIDEO": [".mp4", ".avi", ".mov", ".wmv", ".flv", ".webm", ".mkv"],
    "ARCHIVE": [".zip", ".rar", ".7z", ".tar", ".gz", ".bz2", ".xz"],
}
MIME = {
    ".py": "text/x-python", ".js": "application/javascript", ".ts": "application/typescript",
    ".java": "text/x-java-source", ".cpp": "text/x-c++src", ".c": "text/x-csrc",
    ".cs": "text/x-csharp", ".php": "text/x-php", ".rb": "text/x-ruby", ".go": "text/x-go",
    ".rs": "text/x-rust", ".swift": "text/x-swift", ".kt": "text/x-kotlin",
    ".scala": "text/x-scala", ".sh": "text/x-shellscript", ".bat": "text/x-msdos-batch",
    ".ps1": "text/x-powershell", ".html": "text/html", ".css": "text/css",
    ".xml": "application/xml", ".yaml": "text/yaml", ".yml": "text/yaml",
    ".json": "application/json", ".ini": "text/plain", ".cfg": "text/plain",
    ".conf": "text/plain", ".txt": "text/plain", ".md": "text/markdown", ".log": "text/plain",
    ".csv": "text/csv", ".tsv": "text/tab-separated-values", ".rtf": "text/rtf",
    ".pdf": "application/pdf",
}
METHODS = [
    "get_file_type", "get_file_type_info", "get_mime_type", "get_file_info", "is_code_file",
    "is_text_file", "is_image_file", "is_document_file", "is_archive_file",
    "get_supported_extensions",
]
PARAMETER = {
    "get_mime_type": "file_name", "get_file_info": "file_name",
}


@pytest.fixture
def silent_registry(monkeypatch):
    """A MIME registry that knows no name; records what it was asked."""
    asked = []

    def guess_type(name, *args, **kwargs):
        asked.append(name)
        return None, None

    monkeypatch.setattr(mimetypes, "guess_type", guess_type)
    return asked


def test_tables_and_member_order():
    members = [name for name in vars(FileKindUtils) if not name.startswith("__")]
    assert members == ["MIME_TYPE_MAPPING", "FILE_TYPE_MAPPING"] + METHODS
    assert list(FileKindUtils.MIME_TYPE_MAPPING.items()) == list(MIME.items())
    expected = [(ext, kind) for kind, exts in SUPPORTED.items() for ext in exts]
    assert list(FileKindUtils.FILE_TYPE_MAPPING.items()) == expected
    assert len(expected) == 71


@pytest.mark.parametrize("extension, kind", [
    (".py", "CODE"), (".PY", "CODE"), ("py", "OTHER"), (" .py", "OTHER"), ("", "OTHER"),
    (".csv", "TEXT"), (".svg", "IMAGE"), (".pdf", "DOCUMENT"), (".xlsx", "SPREADSHEET"),
    (".tar.gz", "OTHER"), (".", "OTHER"), (".jpeg ", "OTHER"),
])
def test_get_file_type(extension, kind):
    assert FileKindUtils.get_file_type(extension) == kind


def test_unicode_lowering_is_the_runtimes(silent_registry):
    # The Kelvin sign lowers to "k" in Python, so ".\u212aT" is ".kt"; an ASCII-only
    # lowering would miss it.
    assert FileKindUtils.get_file_type(".\u212aT") == "CODE"
    assert FileKindUtils.get_file_type_info("\u212aT") == ("CODE", "text/x-kotlin")


@pytest.mark.parametrize("name, info", [
    ("", ("", "OTHER", None)),
    ("README", ("", "OTHER", None)),
    ("photo.PNG", (".png", "IMAGE", None)),
    ("backup.tar.gz", (".gz", "ARCHIVE", None)),
    ("notes.", (".", "OTHER", None)),
    (".bashrc", (".bashrc", "OTHER", None)),
    ("build.old/notes", (".old/notes", "OTHER", None)),
    ("report.PDF ", (".pdf ", "OTHER", None)),
    ("script.Py", (".py", "CODE", "text/x-python")),
    ("data.YAML", (".yaml", "CODE", "text/yaml")),
])
def test_get_file_info_with_a_silent_registry(silent_registry, name, info):
    assert FileKindUtils.get_file_info(name) == info
    # The registry gets the whole name as given, and is not asked about an empty one.
    assert silent_registry == ([name] if name else [])


def test_registry_answer_wins():
    assert FileKindUtils.get_file_info("photo.PNG") == (".png", "IMAGE", "image/png")


def test_registry_answer_wins_over_the_table(monkeypatch):
    monkeypatch.setattr(mimetypes, "guess_type", lambda name: ("text/from-registry", "gzip"))
    assert FileKindUtils.get_mime_type("a.py") == "text/from-registry"
    assert FileKindUtils.get_mime_type("Makefile") == "text/from-registry"


@pytest.mark.parametrize("name, mime", [
    ("", None), ("data.YAML", "text/yaml"), ("Makefile", None), ("x.zip", None),
    ("dir.md/Makefile", None), ("a.b.CSV", "text/csv"),
])
def test_get_mime_type_with_a_silent_registry(silent_registry, name, mime):
    assert FileKindUtils.get_mime_type(name) == mime


@pytest.mark.parametrize("extension, info, asked", [
    ("", ("OTHER", "application/octet-stream"), []),
    ("   ", ("OTHER", "application/octet-stream"), []),
    ("py", ("CODE", "text/x-python"), ["x.py"]),
    ("  .PY\t", ("CODE", "text/x-python"), ["x.py"]),
    (".tar.gz", ("OTHER", "application/octet-stream"), ["x.tar.gz"]),
    (".zip", ("ARCHIVE", "application/octet-stream"), ["x.zip"]),
    (".", ("OTHER", "application/octet-stream"), ["x."]),
    ("PDF", ("DOCUMENT", "application/pdf"), ["x.pdf"]),
])
def test_get_file_type_info_with_a_silent_registry(silent_registry, extension, info, asked):
    assert FileKindUtils.get_file_type_info(extension) == info
    assert silent_registry == asked


def test_get_file_type_info_asks_the_registry():
    assert FileKindUtils.get_file_type_info(".tar.gz") == (
        "OTHER", mimetypes.guess_type("x.tar.gz")[0] or "application/octet-stream")
    assert FileKindUtils.get_file_type_info("PNG") == ("IMAGE", "image/png")


@pytest.mark.parametrize("method, extension, expected", [
    ("is_code_file", ".JSON", True), ("is_code_file", "json", False),
    ("is_text_file", ".csv", True), ("is_text_file", ".py", False),
    ("is_image_file", ".PNG", True), ("is_image_file", "png", False),
    ("is_document_file", ".pdf", True), ("is_document_file", ".xlsx", False),
    ("is_document_file", ".pptx", False), ("is_archive_file", ".7z", True),
    ("is_archive_file", " .zip", False), ("is_archive_file", "", False),
])
def test_predicates(method, extension, expected):
    assert getattr(FileKindUtils, method)(extension) is expected


def test_get_supported_extensions_gives_fresh_lists():
    first = FileKindUtils.get_supported_extensions()
    assert first == SUPPORTED and list(first) == list(SUPPORTED)
    first["CODE"].append(".new")
    first["EXTRA"] = []
    assert FileKindUtils.get_supported_extensions() == SUPPORTED


def test_tables_are_read_at_every_call(monkeypatch, silent_registry):
    monkeypatch.setitem(FileKindUtils.FILE_TYPE_MAPPING, ".ipynb", "CODE")
    monkeypatch.setitem(FileKindUtils.MIME_TYPE_MAPPING, ".ipynb", "application/x-ipynb+json")
    assert FileKindUtils.is_code_file(".IPYNB")
    assert FileKindUtils.get_file_type_info("ipynb") == ("CODE", "application/x-ipynb+json")
    assert FileKindUtils.get_supported_extensions()["CODE"][-1] == ".ipynb"
    monkeypatch.setattr(FileKindUtils, "FILE_TYPE_MAPPING", {".py": "TEXT"})
    assert FileKindUtils.get_file_info("a.py") == (".py", "TEXT", "text/x-python")
    assert FileKindUtils.get_supported_extensions() == {"TEXT": [".py"]}


@pytest.mark.parametrize("method", METHODS[:-1])
@pytest.mark.parametrize("value, type_name", [
    (None, "NoneType"), (b".py", "bytes"), (3, "int"),
])
def test_non_text_is_refused(method, value, type_name):
    parameter = PARAMETER.get(method, "file_extension")
    with pytest.raises(TypeError) as err:
        getattr(FileKindUtils, method)(value)
    assert str(err.value) == (
        f"Argument '{parameter}' has incorrect type (expected str, got {type_name})")


def test_text_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="expected str, got Name"):
        FileKindUtils.get_file_info(Name("a.py"))


def test_keyword_and_arity():
    assert FileKindUtils.get_file_type(file_extension=".md") == "TEXT"
    assert FileKindUtils.get_file_info(file_name="a.md")[:2] == (".md", "TEXT")
    with pytest.raises(TypeError):
        FileKindUtils.get_file_type()
    with pytest.raises(TypeError):
        FileKindUtils.get_file_type(".py", ".js")
    with pytest.raises(TypeError):
        FileKindUtils.get_mime_type(file_extension="a.py")
    with pytest.raises(TypeError):
        FileKindUtils.get_supported_extensions(1)
