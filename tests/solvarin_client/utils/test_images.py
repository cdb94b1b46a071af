import os

import pytest
from PIL import Image

from solvarin_client.utils.images import compress_image_to_128

RED = (255, 0, 0)
WHITE = (255, 255, 255)


def make_image(path, size, color=RED, mode="RGB"):
    Image.new(mode, size, color).save(path)
    return str(path)


def covered_box(thumb, background):
    """The bounding box (left, top, right, bottom) of the pixels that are not background."""
    width, height = thumb.size
    xs, ys = [], []
    for y in range(height):
        for x in range(width):
            if thumb.getpixel((x, y)) != background:
                xs.append(x)
                ys.append(y)
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


@pytest.mark.parametrize("size, scaled, position", [
    ((256, 128), (128, 64), (0, 32)),
    ((1920, 1080), (128, 72), (0, 28)),
    ((1080, 1920), (72, 128), (28, 0)),
    ((100, 300), (42, 128), (43, 0)),
    ((128, 128), (128, 128), (0, 0)),
    ((7, 5), (128, 91), (0, 18)),
    ((500, 499), (128, 127), (0, 0)),
    ((128, 93), (128, 92), (0, 18)),
])
def test_scaled_and_centred(tmp_path, size, scaled, position):
    source = make_image(tmp_path / "fit.png", size)
    output, extension = compress_image_to_128(source)
    assert (output, extension) == (str(tmp_path / "fit.thumb.png"), ".png")
    with Image.open(output) as thumb:
        assert thumb.size == (128, 128) and thumb.mode == "RGB"
        x, y = position
        assert covered_box(thumb, WHITE) == (x, y, x + scaled[0], y + scaled[1])
        assert thumb.getpixel((x + scaled[0] // 2, y + scaled[1] // 2)) == RED
    assert os.path.exists(source)


def test_background_colour_and_stored_transparent_colours(tmp_path):
    # A half-transparent green source is copied, not blended with the black background.
    source = make_image(tmp_path / "a.png", (64, 32), (0, 255, 0, 128), mode="RGBA")
    output, _ = compress_image_to_128(source, background_color=(0, 0, 0))
    with Image.open(output) as thumb:
        assert thumb.getpixel((64, 0)) == (0, 0, 0)
        assert thumb.getpixel((64, 127)) == (0, 0, 0)
        assert thumb.getpixel((64, 64)) == (0, 255, 0)


def test_colour_by_name_and_positional_arguments(tmp_path):
    source = make_image(tmp_path / "b.png", (128, 64))
    output, _ = compress_image_to_128(source, "blue")
    with Image.open(output) as thumb:
        assert thumb.getpixel((0, 0)) == (0, 0, 255)


@pytest.mark.parametrize("name, thumb_name, extension", [
    ("fit.a.jpg", "fit.a.thumb.jpg", ".jpg"),
    ("scan.BMP", "scan.thumb.BMP", ".BMP"),
])
def test_output_name_keeps_the_last_extension(tmp_path, name, thumb_name, extension):
    source = make_image(tmp_path / name, (10, 20))
    assert compress_image_to_128(source) == (str(tmp_path / thumb_name), extension)
    with Image.open(tmp_path / thumb_name) as thumb:
        assert thumb.size == (128, 128)


def test_bare_file_name_writes_in_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    make_image(tmp_path / "fit.png", (20, 10))
    assert compress_image_to_128("fit.png") == ("fit.thumb.png", ".png")
    assert (tmp_path / "fit.thumb.png").is_file()


def test_path_object_and_second_call_replaces(tmp_path):
    source = tmp_path / "fit.png"
    make_image(source, (20, 10))
    output, _ = compress_image_to_128(source)
    make_image(source, (10, 20), color=(0, 0, 255))
    assert compress_image_to_128(source)[0] == output
    with Image.open(output) as thumb:
        assert covered_box(thumb, WHITE) == (32, 0, 96, 128)
        assert thumb.getpixel((64, 64)) == (0, 0, 255)


def test_format_comes_from_the_content(tmp_path):
    # PNG bytes behind a .jpg name: read as PNG, written as JPEG.
    source = tmp_path / "odd.jpg"
    Image.new("RGB", (40, 40), RED).save(source, format="PNG")
    output, _ = compress_image_to_128(str(source))
    with Image.open(output) as thumb:
        assert thumb.format == "JPEG"


@pytest.mark.parametrize("name", ["noext", ".png"])
def test_no_extension_means_no_format(tmp_path, name):
    source = tmp_path / name
    Image.new("RGB", (8, 8), RED).save(source, format="PNG")
    with pytest.raises(RuntimeError) as err:
        compress_image_to_128(str(source))
    assert str(err.value).startswith("Error processing image: ")
    assert isinstance(err.value.__context__, ValueError)
    assert str(err.value) == f"Error processing image: {err.value.__context__}"
    assert not (tmp_path / (name + ".thumb")).exists()


def test_missing_file(tmp_path):
    missing = str(tmp_path / "missing.png")
    with pytest.raises(RuntimeError) as err:
        compress_image_to_128(missing)
    context = err.value.__context__
    assert isinstance(context, FileNotFoundError)
    assert str(err.value) == f"Error processing image: {context}"
    assert err.value.__cause__ is None
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("content, color", [
    (b"not an image", WHITE),
    (None, "no-such-colour"),
])
def test_failures_leave_no_output(tmp_path, content, color):
    source = tmp_path / "x.png"
    if content is None:
        make_image(source, (8, 8))
    else:
        source.write_bytes(content)
    with pytest.raises(RuntimeError, match="^Error processing image: "):
        compress_image_to_128(str(source), color)
    assert sorted(os.listdir(tmp_path)) == ["x.png"]


def test_ratio_beyond_128_to_1_is_reported(tmp_path):
    source = make_image(tmp_path / "line.png", (300, 2))
    with pytest.raises(RuntimeError, match="^Error processing image: "):
        compress_image_to_128(source)


def test_interrupt_is_not_wrapped(tmp_path, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(Image, "open", interrupted)
    with pytest.raises(KeyboardInterrupt):
        compress_image_to_128(str(tmp_path / "fit.png"))


def test_signature_and_docstring():
    with pytest.raises(TypeError):
        compress_image_to_128()
    assert compress_image_to_128.__name__ == "compress_image_to_128"
    assert compress_image_to_128.__module__ == "solvarin_client.utils.images"
