"""The fit inspector under Xvfb: the viewer on given files, zoom and pan, the row dialogs and
row deletion, the fitting run with its hand-back, and the entry's checks. Table files are
written by the real JSONDatatable, pictures by Pillow; message boxes are collectors."""
import pathlib
import time
import tkinter
from tkinter import messagebox, ttk
from types import SimpleNamespace

import pytest
from PIL import Image

from solvarin_client.utils.json_tablestore import Column, JSONDatatable
from solvarin_client.visualise import fit_inspector
from solvarin_client.visualise.fit_inspector import FitInspector, run_fit_inspector

from child_sources import TK_LEFT_THEN_COLLECTED_ELSEWHERE


class Boxes(list):
    """The message boxes shown, as (kind, title, text); `answer` is what askyesno says."""
    answer = True


@pytest.fixture
def boxes(monkeypatch):
    shown = Boxes()
    for kind in ("showerror", "showinfo", "showwarning"):
        monkeypatch.setattr(messagebox, kind,
                            lambda title, text, kind=kind, **_: shown.append((kind, title, text)))

    def ask(title, text, **_):
        shown.append(("askyesno", title, text))
        return shown.answer

    monkeypatch.setattr(messagebox, "askyesno", ask)
    return shown


@pytest.fixture
def inspector(xdisplay, boxes):
    """inspector(*args, **kw): a FitInspector whose callback errors are collected in
    `reported`; every root made is destroyed after the test (the folder's conftest then
    collects what is left on this thread, before a later fitting worker could)."""
    made = []

    def make(*args, **kw):
        viewer = FitInspector(*args, **kw)
        viewer.reported = []
        viewer.root.report_callback_exception = lambda *info: viewer.reported.append(info[1])
        made.append(viewer)
        return viewer

    yield make
    for viewer in made:
        try:
            viewer.root.destroy()
        except tkinter.TclError:
            pass


def picture(path, size):
    """A PNG of `size` with colour gradients (many distinct colours)."""
    down = Image.linear_gradient("L").resize(size)
    across = down.transpose(Image.Transpose.ROTATE_90).resize(size)
    Image.merge("RGB", (down, across, Image.new("L", size, 90))).save(path)
    return str(path)


def table_file(path, tables):
    """A table file with {name: (columns, rows)}."""
    db = JSONDatatable(str(path))
    for name, (columns, rows) in tables.items():
        db.create_table(name, columns)
        for row in rows:
            db.insert(name, row)
    return str(path)


def pump(viewer, until, rounds=300):
    for _ in range(rounds):
        viewer.root.update()
        if until():
            return True
        time.sleep(0.01)
    return until()


def menu_entry(root, menu, label):
    bar = root.nametowidget(root["menu"])
    return root.nametowidget(bar.entrycget(menu, "menu")), label


def exit_later(root, delay=50):
    menu, label = menu_entry(root, "File", "Exit")
    root.after(delay, lambda: menu.invoke(label))


# ---- Viewer on given files ---------------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    columns = [Column("key", "string"), Column("value", "string"), Column("type", "string")]
    rows = [{"key": f"k{i}", "value": f"v{i}", "type": "t"} for i in range(3)]
    json_path = table_file(tmp_path / "fit.json", {
        "A": (columns, rows), "B": ([Column("x", "number")], [{"x": 1}])})
    return json_path, picture(tmp_path / "fit.png", (1024, 768))


def test_viewer_shows_table_file_and_image(inspector, files, assert_drawn, boxes):
    json_path, png_path = files
    viewer = inspector(json_path, png_path)
    assert pump(viewer, lambda: viewer.canvas.winfo_width() > 1 and viewer.image_scale != 1.0)
    assert viewer.table_combobox["values"] == ("A", "B")
    assert viewer.current_table == "A"
    tree = viewer.tree
    assert [tree.heading(c, "text") for c in ("#0", "key", "value", "type")] == \
        ["Row", "key", "value", "type"]
    assert [tree.column(c, "width") for c in ("#0", "key", "value", "type")] == \
        [60, 200, 120, 120]
    assert [tree.item(i, "text") for i in tree.get_children()] == ["0", "1", "2"]
    assert viewer.db_status_var.get() == f"Database loaded: {json_path}"
    viewer.root.update()
    assert_drawn(viewer.root, (1200, 800), viewer.canvas)

    viewer.image_scale = 0.75
    viewer.image_position = [12.9, -4.5]
    viewer.display_image()
    assert viewer.img_status_var.get() == \
        "Scale: 0.75x | Position: (12, -4) | Original: 1024x768 | Display: 768x576"
    assert boxes == [] and viewer.reported == []


def test_entry_returns_the_two_files(xdisplay, files, monkeypatch):
    json_path, png_path = files
    original = FitInspector.create_main_menu

    def with_exit(self):
        original(self)
        exit_later(self.root, 200)

    monkeypatch.setattr(FitInspector, "create_main_menu", with_exit)
    assert run_fit_inspector(json_path, png_path) == (png_path, json_path)
    assert run_fit_inspector() == (None, None)


@pytest.mark.parametrize("args, text", [
    ({"exp_id": "7"}, "Argument 'exp_id' has incorrect type (expected int, got str)"),
    ({"json_filename": pathlib.Path("t.json")},
     "Argument 'json_filename' has incorrect type (expected str, got PosixPath)"),
    ({"img_filename": 3}, "Argument 'img_filename' has incorrect type (expected str, got int)"),
])
def test_entry_refuses_wrong_argument_types(args, text, monkeypatch):
    built = []
    monkeypatch.setattr(fit_inspector, "FitInspector", lambda *a, **k: built.append(a))
    with pytest.raises(TypeError) as caught:
        run_fit_inspector(**args)
    assert str(caught.value) == text and built == []


def test_entry_without_display_prints_and_returns_none(run_snippet):
    out = run_snippet("""
        import os
        os.environ.pop("DISPLAY", None)
        from solvarin_client.visualise.fit_inspector import run_fit_inspector
        print(repr(run_fit_inspector(exp_id=7.9)))
    """).stdout
    assert out.startswith("FitInspector: ") and "Traceback" in out
    assert out.rstrip().endswith("None")


# ---- Zoom, fit and pan -------------------------------------------------------------------

@pytest.fixture
def image_view(inspector):
    """view(size, canvas): an inspector showing a blank picture of `size` on a canvas that
    reports the size `canvas` (x, y map to themselves)."""
    def make(size, canvas=(800, 600)):
        viewer = inspector()
        viewer.canvas.winfo_width = lambda: canvas[0]
        viewer.canvas.winfo_height = lambda: canvas[1]
        viewer.canvas.canvasx = float
        viewer.canvas.canvasy = float
        viewer.image = Image.new("RGB", size, "white")
        return viewer
    return make


def test_zoom_about_the_pointer_and_its_limits(image_view):
    viewer = image_view((400, 300))
    viewer.image_scale, viewer.image_position = 2.0, [20, 10]
    position = viewer.image_position
    viewer.zoom_image(event=SimpleNamespace(num=5, delta=120, x=100, y=50))
    assert viewer.image_scale == pytest.approx(1.6)
    assert viewer.image_position is position and position == pytest.approx([36, 18])

    viewer.image_scale = 9
    viewer.zoom_image(factor=1.2)
    assert viewer.image_scale == 10
    viewer.zoom_image(event=SimpleNamespace(num="??", delta=0, x=1, y=1))
    viewer.zoom_image()
    assert viewer.image_scale == 10


@pytest.mark.parametrize("size, scale", [((1000, 500), 0.8), ((100, 50), 8)])
def test_fit_to_window_scales_and_centres(image_view, size, scale):
    viewer = image_view(size)
    viewer.fit_to_window()
    assert viewer.image_scale == pytest.approx(scale)
    assert viewer.image_position == pytest.approx([0, 100])
    viewer.reset_zoom()
    assert (viewer.image_scale, viewer.image_position) == (1.0, [0, 0])


def test_pan_moves_the_same_rendition_and_slivers_are_one_pixel(image_view):
    viewer = image_view((333, 40))
    viewer.display_image()
    photo = viewer.tk_image
    viewer.start_pan(SimpleNamespace(x=10, y=10))
    viewer.do_pan(SimpleNamespace(x=15, y=30))
    assert viewer.image_position == [5, 20] and viewer.tk_image is photo
    assert viewer.canvas.coords(viewer.canvas.find_all()[0]) == [5.0, 20.0]
    viewer.end_pan(None)
    viewer.do_pan(SimpleNamespace(x=99, y=99))
    assert viewer.image_position == [5, 20]

    viewer.image_scale = 0.1
    viewer.display_image()
    assert (viewer.tk_image.width(), viewer.tk_image.height()) == (33, 4)
    viewer.image_scale = 0.001
    viewer.display_image()
    assert (viewer.tk_image.width(), viewer.tk_image.height()) == (1, 1)


def test_loading_a_file_that_is_no_picture_keeps_the_previous(inspector, tmp_path, boxes):
    viewer = inspector()
    bad = tmp_path / "bad.png"
    bad.write_text("not a picture")
    viewer.load_image_file(str(bad))
    assert viewer.image is None
    assert boxes[0][:2] == ("showerror", "Error")
    assert boxes[0][2].startswith("Failed to open image: ")


# ---- Row dialogs -------------------------------------------------------------------------

@pytest.fixture
def typed_table(tmp_path, inspector):
    """An inspector on table T: key (string, required, unique), n (number), ok (boolean),
    holding the row ("a", None, False)."""
    columns = [Column("key", "string", True, True), Column("n", "number", False),
               Column("ok", "boolean", False)]
    path = table_file(tmp_path / "t.json", {"T": (columns, [{"key": "a", "ok": False}])})
    viewer = inspector(path)
    return viewer, path


def dialog_of(viewer):
    [dialog] = [w for w in viewer.root.winfo_children() if isinstance(w, tkinter.Toplevel)]
    entries = [w for w in dialog.winfo_children() if isinstance(w, ttk.Entry)]
    buttons = {w["text"]: w for w in dialog.winfo_children() if isinstance(w, ttk.Button)}
    return dialog, entries, buttons


def type_into(entry, text):
    entry.delete(0, "end")
    entry.insert(0, text)


def stored_rows(path):
    return JSONDatatable(path).tables["T"].rows


@pytest.mark.parametrize("field, text, row", [
    (0, "b", ["b", None, False]),
    (2, "false", ["a", None, False]),
    (2, " TRUE ", ["a", None, True]),
    (1, "2.5", ["a", 2.5, False]),
])
def test_edit_changes_only_what_was_typed(typed_table, boxes, field, text, row):
    viewer, path = typed_table
    viewer.tree.selection_set(viewer.tree.get_children()[0])
    viewer.edit_row()
    dialog, entries, buttons = dialog_of(viewer)
    assert dialog.title() == "Edit Row in T"
    assert [e.get() for e in entries] == ["a", "", "False"]
    type_into(entries[field], text)
    buttons["Save"].invoke()
    assert stored_rows(path) == [row]
    assert boxes == [("showinfo", "Success", "Row updated successfully")]
    assert not dialog.winfo_exists()


def test_add_requires_the_required_column_and_adds(typed_table, boxes):
    viewer, path = typed_table
    before = pathlib.Path(path).read_bytes()
    viewer.add_row()
    dialog, entries, buttons = dialog_of(viewer)
    assert dialog.title() == "Add Row to T" and [e.get() for e in entries] == ["", "", ""]
    buttons["Save"].invoke()
    assert boxes == [("showerror", "Error", "Column 'key' is required")]
    assert pathlib.Path(path).read_bytes() == before and dialog.winfo_exists()

    type_into(entries[0], "c")
    type_into(entries[2], "1")
    buttons["Save"].invoke()
    assert stored_rows(path) == [["a", None, False], ["c", None, True]]
    assert boxes[-1] == ("showinfo", "Success", "Row added successfully")
    assert len(viewer.tree.get_children()) == 2


@pytest.mark.parametrize("method", ["add_row", "edit_row", "delete_row"])
def test_row_commands_need_a_table_and_a_row(inspector, typed_table, boxes, method):
    getattr(inspector(), method)()
    assert boxes == [("showwarning", "Warning", "No table selected")]
    if method != "add_row":
        viewer, _ = typed_table
        getattr(viewer, method)()
        assert boxes[-1] == ("showwarning", "Warning", "No row selected")


# ---- Row deletion ------------------------------------------------------------------------

@pytest.fixture
def equal_rows(tmp_path, inspector):
    columns = [Column("x", "number", False), Column("y", "boolean", False)]
    rows = [{"x": 0.1}, {"x": 0.1}, {"x": 0.2, "y": True}]
    path = table_file(tmp_path / "t.json", {"T": (columns, rows)})
    return inspector(path), path


def test_delete_removes_the_selected_row_of_two_equal_ones(equal_rows, boxes):
    viewer, path = equal_rows
    viewer.tree.selection_set(viewer.tree.get_children()[1])
    viewer.delete_row()
    assert viewer.db.tables["T"].rows == [[0.1, None], [None, None], [0.2, True]]
    assert stored_rows(path) == [[0.1, None], [0.2, True]]
    assert [viewer.tree.item(i, "text") for i in viewer.tree.get_children()] == ["0", "1"]
    assert boxes == [("askyesno", "Confirm", "Are you sure you want to delete this row?"),
                     ("showinfo", "Success", "Row deleted successfully")]

    # With row 1 gone, the browser's second item is the table's row 2.
    viewer.tree.selection_set(viewer.tree.get_children()[1])
    viewer.edit_row()
    _, entries, _ = dialog_of(viewer)
    assert [e.get() for e in entries] == ["0.2", "True"]


def test_delete_answered_no_or_of_a_vanished_row_changes_nothing(equal_rows, boxes):
    viewer, path = equal_rows
    before = pathlib.Path(path).read_bytes()
    viewer.tree.selection_set(viewer.tree.get_children()[2])
    boxes.answer = False
    viewer.delete_row()
    assert len(boxes) == 1 and pathlib.Path(path).read_bytes() == before

    viewer.tree.item(viewer.tree.get_children()[2], text="7")
    boxes.answer = True
    viewer.delete_row()
    viewer.edit_row()
    assert boxes[-2:] == [("showerror", "Error", "Could not locate row in database")] * 2
    assert pathlib.Path(path).read_bytes() == before
    assert not [w for w in viewer.root.winfo_children() if isinstance(w, tkinter.Toplevel)]


# ---- Fitting run -------------------------------------------------------------------------

class FakeFitter:
    group = None

    def __init__(self, answer=None, error=None):
        self.answer, self.error, self.calls = answer, error, []

    def fit(self, **kw):
        self.calls.append(kw)
        if self.error:
            raise self.error
        return self.answer


def test_fitting_run_hands_back_after_a_quick_fit(inspector, files, boxes):
    json_path, png_path = files
    fitter = FakeFitter({"table_file": json_path, "plot_file": png_path})
    exp, result = object(), object()
    viewer = inspector("given.json", "given.png", fitter, 7, exp, result, level=3)
    viewer.root.update_idletasks()
    assert viewer.loading_window.title() == "Fitting in Progress"
    assert viewer.loading_window.geometry() == "300x150+810+465"
    time.sleep(2)                      # the fit is long done before the loop runs
    [kw] = fitter.calls
    assert kw == {"exp_id": 7, "exp": exp, "result": result, "res": result, "level": 3}
    assert kw["res"] is result
    seen = {}

    def look():
        seen["loading"] = viewer.loading_window.winfo_exists()
        seen["items"] = len(viewer.tree.get_children())

    viewer.root.after(400, look)
    exit_later(viewer.root, 450)
    assert viewer.run() == (png_path, json_path)
    assert seen == {"loading": 0, "items": 3}
    assert viewer.image.size == (1024, 768) and boxes == [] and viewer.reported == []


def test_fitting_run_keeps_a_given_res(inspector):
    fitter = FakeFitter({})
    viewer = inspector(fitter=fitter, result="r", res="mine")
    assert pump(viewer, lambda: "db_main_frame" in viewer.__dict__)
    assert fitter.calls[0]["res"] == "mine" and fitter.calls[0]["result"] == "r"
    assert viewer.db is None and viewer.image is None


def test_failed_fit_shows_the_error_and_leaves_tabs_empty(inspector, boxes):
    viewer = inspector(fitter=FakeFitter(error=ValueError("boom")))
    assert pump(viewer, lambda: boxes)
    [(kind, title, text)] = boxes
    assert (kind, title) == ("showerror", "Fitting Error")
    assert text.startswith("Fitting failed: Fitting: boom\n") and "ValueError: boom" in text
    assert not viewer.loading_window.winfo_exists()
    assert "db_main_frame" not in viewer.__dict__ and "img_main_frame" not in viewer.__dict__

    # A menu command builds its tab empty first, then runs.
    menu, label = menu_entry(viewer.root, "File", "Save Database")
    menu.invoke(label)
    assert boxes[-1] == ("showwarning", "Warning", "No database is currently open")
    assert viewer.db is None and viewer.reported == []


# ---- Table-file commands -----------------------------------------------------------------

def test_new_open_and_save_database(inspector, files, tmp_path, monkeypatch, boxes):
    from tkinter import filedialog
    json_path, _ = files
    viewer = inspector()
    new_path = str(tmp_path / "new.json")
    monkeypatch.setattr(filedialog, "asksaveasfilename", lambda **kw: new_path)
    viewer.new_database()
    assert viewer.db_status_var.get() == f"New database created: {new_path}"
    assert not pathlib.Path(new_path).exists()
    viewer.save_database()
    assert viewer.db_status_var.get() == f"Database saved: {new_path}"
    assert JSONDatatable(new_path).tables == {}

    monkeypatch.setattr(filedialog, "askopenfilename", lambda **kw: json_path)
    viewer.open_database()
    assert viewer.table_combobox["values"] == ("A", "B")
    assert viewer.db_status_var.get() == f"Database loaded: {json_path}"
    monkeypatch.setattr(filedialog, "askopenfilename", lambda **kw: "")
    viewer.open_database()
    assert viewer.db.filename == json_path and boxes == []


def test_menus_hold_their_entries(inspector):
    viewer = inspector()

    def labels(window, menu):
        bar = window.nametowidget(window["menu"])
        entries = window.nametowidget(bar.entrycget(menu, "menu"))
        return [entries.entrycget(i, "label") if entries.type(i) != "separator" else "-"
                for i in range(entries.index("end") + 1)]

    assert labels(viewer.root, "File") == ["New Database", "Open Database", "Save Database", "-",
                                           "Open Image", "-", "Exit"]
    assert labels(viewer.root, "Edit") == ["Add Row", "Edit Row", "Delete Row"]
    other = tkinter.Toplevel(viewer.root)
    viewer.create_db_menu(other)
    assert labels(other, "File") == ["New Database", "Open Database", "Save Database", "-",
                                     "Exit"]
    assert labels(other, "Edit") == ["Add Row", "Edit Row", "Delete Row"]


@pytest.mark.parametrize("handler, width, kept", [
    ("on_treeview_drag", 45, 50), ("on_treeview_drag", 80, 80), ("on_treeview_click", 45, 45)])
def test_column_separators_keep_a_least_width(inspector, files, handler, width, kept):
    viewer = inspector(files[0])
    tree = viewer.tree
    tree.column("value", width=width)
    tree.identify_region = lambda x, y: "separator"
    tree.identify_column = lambda x: "#2"
    getattr(viewer, handler)(SimpleNamespace(x=10, y=5))
    assert tree.column("value", "width") == kept
    tree.identify_region = lambda x, y: "cell"
    tree.column("value", width=45)
    viewer.on_treeview_drag(SimpleNamespace(x=10, y=5))
    assert tree.column("value", "width") == 45


# ---- Closing while the fit goes on ---------------------------------------------------------

# A child whose fit outlives its window: it closes the inspector one way, lets the fit end
# with the collector off and reports what is left, then collects on another thread.
CLOSING_CHILD = r"""
import gc, threading, time, weakref
from solvarin_client.visualise.fit_inspector import FitInspector

way = ARGUMENT
go = threading.Event()

class SlowFitter:
    group = None
    def fit(self, **kw):
        go.wait(30)
        return {"table_file": None, "plot_file": None}

viewer = FitInspector(fitter=SlowFitter(), exp_id=3)
for _ in range(20):
    viewer.root.update()
    time.sleep(0.01)
window = weakref.ref(viewer.root)
if way == "destroy":
    viewer.root.destroy()
else:
    bar = viewer.root.nametowidget(viewer.root["menu"])
    menu = viewer.root.nametowidget(bar.entrycget("File", "menu"))
    viewer.root.after(50, viewer.on_close if way == "on_close" else lambda: menu.invoke("Exit"))
    viewer.run()
    del bar, menu
gc.disable()
del viewer
worker = [t for t in threading.enumerate() if t is not threading.current_thread()]
go.set()
for thread in worker:
    thread.join(30)
label = "root"
""" + TK_LEFT_THEN_COLLECTED_ELSEWHERE


@pytest.mark.parametrize("way", ["on_close", "exit", "destroy"])
def test_a_window_closed_during_its_fit_is_freed_on_its_own_thread(run_snippet, xdisplay, way):
    run = run_snippet(CLOSING_CHILD.replace("ARGUMENT", repr(way)), check=False)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == ["root freed left []", "survived"]
