import copy
import json
import math

import pytest

from solvarin_client.languages import lang
from solvarin_client.utils.config_forms import ConfigForms

ITEMS = "_ConfigForms__config_items"
VALUES = "_ConfigForms__user_input"


@pytest.fixture
def form():
    return ConfigForms()


def raises_text(exc_type, text, call, *args, **kwargs):
    with pytest.raises(exc_type) as err:
        call(*args, **kwargs)
    assert str(err.value) == text
    return err.value


# --- the class -----------------------------------------------------------------------------

def test_a_new_form_holds_exactly_two_empty_tables(form):
    assert form.__dict__ == {ITEMS: {}, VALUES: {}}
    assert form.config_items == {} and form.len() == 0
    assert ConfigForms.__bases__ == (object,)


def test_members_in_declaration_order():
    order = [
        "__init__", "__getitem__", "keys", "items", "values", "len", "config_items",
        "user_input", "clear_configs", "input", "validate", "add_enum", "add_integer",
        "add_float", "add_dict", "add_list", "add_string", "add_boolean", "add_text",
        "_validate_numeric_default", "_validate_enum", "_validate_int", "_validate_float",
        "_validate_str", "_validate_dict", "_validate_list", "_validate_bool", "_validate_text",
    ]
    assert [name for name in vars(ConfigForms) if name in order] == order
    assert isinstance(vars(ConfigForms)["config_items"], property)
    assert isinstance(vars(ConfigForms)["user_input"], property)


def test_item_access_is_the_only_operator(form):
    form.add_integer("x", "X").input("x", 1)
    with pytest.raises(TypeError):
        len(form)
    with pytest.raises(TypeError):
        form["x"] = 2
    # No membership test or iteration (which would otherwise never end).
    with pytest.raises(TypeError):
        "x" in form
    with pytest.raises(TypeError):
        iter(form)


@pytest.mark.parametrize("name, summary", [
    ("add_text", "Add a descriptive text item (non-configurable)"),
    ("add_integer", "Add an integer configuration item"),
    ("add_float", "Add a floating-point configuration item"),
    ("add_string", "Add a string configuration item"),
    ("add_boolean", "Add a boolean configuration item"),
    ("add_list", "Add a list configuration item"),
    ("add_dict", "Add a dictionary configuration item"),
    ("add_enum", "Add an enumeration configuration item"),
    ("_validate_numeric_default", "Internal method to validate numeric default values"),
])
def test_documentation_opens_with_the_summary(name, summary):
    lines = getattr(ConfigForms, name).__doc__.splitlines()
    assert lines[0] == summary and len(lines) > 2


def test_subclass_without_init_call_and_deep_copy():
    class Sub(ConfigForms):
        def __init__(self):
            pass

    assert isinstance(Sub(), ConfigForms)
    f = ConfigForms().add_list("l", "L", default=[1])
    f.input("l", [2])
    g = copy.deepcopy(f)
    g.input("l", [3])
    assert f.user_input == {"l": [2]} and g.user_input == {"l": [3]}


# --- declarations ----------------------------------------------------------------------------

def test_add_text_item(form):
    form.add_text("note", "Note")
    item = form.config_items["note"]
    assert item == {"field": "note", "title": "Note", "dtype": "text", "necessary": False,
                    "default": "", "flag": ""}
    assert list(item) == ["field", "title", "dtype", "necessary", "default", "flag"]


@pytest.mark.parametrize("add, kwargs, keys", [
    ("add_integer", {}, ["min", "max", "necessary", "default", "flag"]),
    ("add_float", {}, ["min", "max", "necessary", "default", "flag"]),
    ("add_string", {}, ["max_length", "necessary", "multi_line", "default", "flag",
                        "is_python_script"]),
    ("add_boolean", {}, ["necessary", "default", "flag"]),
    ("add_list", {}, ["max_length", "necessary", "default", "flag"]),
    ("add_dict", {}, ["max_length", "necessary", "default", "flag"]),
    ("add_enum", {"options": ["a"]}, ["options", "multi_choose", "necessary", "default", "flag"]),
])
def test_item_keys_in_order_with_defaults(form, add, kwargs, keys):
    field = object()  # any hashable; stored as the same object
    getattr(form, add)(field, "T", **kwargs)
    item = form.config_items[field]
    assert list(item) == ["field", "title", "dtype"] + keys
    assert item["field"] is field and item["necessary"] is True and item["flag"] == ""


def test_arguments_by_position_stored_as_passed(form):
    flag = ["mine"]
    form.add_integer("i", "I", 0, 9, False, "5", flag)
    assert form.config_items["i"] == {"field": "i", "title": "I", "dtype": "int", "min": 0,
                                      "max": 9, "necessary": False, "default": "5", "flag": flag}
    assert form.config_items["i"]["flag"] is flag
    form.add_string("s", "S", 3, False, True, "ab", "f", "yes")
    assert form.config_items["s"] == {
        "field": "s", "title": "S", "dtype": "str", "max_length": 3, "necessary": False,
        "multi_line": True, "default": "ab", "flag": "f", "is_python_script": True}
    options = {"x": "first"}
    form.add_enum("e", "E", options, True, False, "x", "g")
    assert form.config_items["e"]["options"] is options
    assert form.config_items["e"]["multi_choose"] is True


def test_add_returns_the_form_and_chains(form):
    result = form.add_text("t", "T").add_integer("i", "I").add_boolean("b", "B")
    assert result is form
    assert list(form.config_items) == ["t", "i", "b"]


def test_adding_a_field_again_replaces_it_in_place(form):
    form.add_integer("a", "A").add_integer("b", "B")
    form.input("a", 3)
    form.add_string("a", "A2")
    assert list(form.config_items) == ["a", "b"]
    assert form.config_items["a"]["dtype"] == "str"
    # The value stays and now meets the new item.
    raises_text(RuntimeError, "A2 requires a string.", form.validate)


@pytest.mark.parametrize("add, kwargs, text", [
    ("add_integer", {"default": "7.5"}, "Default numeric value must be a valid integer."),
    ("add_integer", {"default": [1]}, "Default numeric value must be a valid integer."),
    ("add_integer", {"default": 0, "min_val": 1},
     "Default numeric value must between 1 and None."),
    ("add_integer", {"default": "11", "min_val": 0, "max_val": 10},
     "Default numeric value must between 0 and 10."),
    ("add_float", {"default": "abc"}, "Default numeric value must be a valid float."),
    ("add_float", {"default": 10.5, "max_val": 10},
     "Default numeric value must between None and 10."),
    ("add_float", {"default": "-inf", "min_val": 0},
     "Default numeric value must between 0 and None."),
])
def test_numeric_default_refused(form, add, kwargs, text):
    raises_text(ValueError, text, getattr(form, add), "n", "N", **kwargs)
    assert form.config_items == {}


@pytest.mark.parametrize("add, kwargs", [
    ("add_integer", {"default": None, "min_val": 5, "max_val": 1}),
    ("add_integer", {"default": "7", "min_val": 0, "max_val": 10}),
    ("add_integer", {"default": " 1_000 ", "max_val": 1000}),
    ("add_integer", {"default": 3.7, "max_val": 3}),
    ("add_integer", {"default": True, "min_val": 1, "max_val": 1}),
    ("add_float", {"default": 10, "max_val": 10}),
    ("add_float", {"default": "1e-3", "min_val": 0.001}),
    ("add_float", {"default": "nan", "min_val": 0, "max_val": 1}),
])
def test_numeric_default_accepted_and_kept_as_given(form, add, kwargs):
    getattr(form, add)("n", "N", **kwargs)
    assert form.config_items["n"]["default"] is kwargs["default"]


def test_numeric_default_other_errors_pass_through(form):
    with pytest.raises(TypeError):  # a bound that cannot be ordered against a number
        form.add_integer("n", "N", default=1, min_val="0")

    class Broken:
        def __int__(self):
            raise OverflowError("too big")

    with pytest.raises(OverflowError):
        form.add_integer("n", "N", default=Broken())
    assert form.config_items == {}


def test_numeric_default_conversion_error_is_the_context(form):
    err = raises_text(ValueError, "Default numeric value must be a valid integer.",
                      form.add_integer, "n", "N", default="x")
    assert isinstance(err.__context__, ValueError) and err.__cause__ is None


def test_validate_numeric_default_directly(form):
    assert form._validate_numeric_default("integer", "4", 1, 5) is None
    # An unknown dtype word compares the default unconverted.
    raises_text(ValueError, "Default numeric value must between 5 and None.",
                form._validate_numeric_default, "other", 3, 5, None)
    with pytest.raises(TypeError):
        form._validate_numeric_default("integer", 1, 0)


def test_add_integer_calls_the_overridable_default_check():
    seen = []

    class Logged(ConfigForms):
        def _validate_numeric_default(self, dtype, default, min_val, max_val):
            seen.append((dtype, default, min_val, max_val))

    Logged().add_integer("i", "I", 1, 2, default="x").add_float("f", "F", default=3)
    assert seen == [("integer", "x", 1, 2), ("float", 3, None, None)]


@pytest.mark.parametrize("key, given, stored", [
    ("default", None, None),
    ("max_length", True, True),
    ("is_python_script", "yes", True),
    ("is_python_script", None, False),
    ("is_python_script", 0, False),
])
def test_add_string_accepted(form, key, given, stored):
    form.add_string("s", "S", **{key: given})
    assert form.config_items["s"][key] is stored


@pytest.mark.parametrize("add, kwargs, text", [
    ("add_string", {"default": 5}, "Default value of field s must be a string."),
    ("add_string", {"max_length": 5.0}, "max_length of field s must be an integer."),
    ("add_list", {"max_length": "5"}, "max_length of field s must be an integer."),
    ("add_dict", {"max_length": 2.0}, "max_length of field s must be an integer."),
    ("add_boolean", {"default": 0}, "Default value of field s must be a boolean."),
    ("add_boolean", {"default": 1}, "Default value of field s must be a boolean."),
    ("add_boolean", {"default": None}, "Default value of field s must be a boolean."),
    ("add_list", {"default": "[1,"}, "Default value s is not a list."),
    ("add_list", {"default": (1, 2)}, "Default value s is not a list."),
    ("add_dict", {"default": []}, "Default value s is not a dictionary."),
    ("add_dict", {"default": "{'a': 1}"}, "Default value s is not a dictionary."),
])
def test_declaration_refused_leaves_the_tables(form, add, kwargs, text):
    form.add_text("t", "T")
    form.input("t", "kept")
    raises_text(ValueError, text, getattr(form, add), "s", "S", **kwargs)
    assert list(form.config_items) == ["t"] and getattr(form, VALUES) == {"t": "kept"}


class Text(str):
    pass


def test_text_subclass_default_for_string(form):
    form.add_string("s", "S", default=Text("x"))
    assert type(form.config_items["s"]["default"]) is Text


@pytest.mark.parametrize("add, default, stored", [
    ("add_list", "[1, 2]", [1, 2]),
    ("add_list", '{"a": 1}', {"a": 1}),
    ("add_list", "3", 3),
    ("add_list", None, None),
    ("add_dict", '{"a": [1]}', {"a": [1]}),
    ("add_dict", "null", None),
])
def test_json_text_default_is_parsed(form, add, default, stored):
    getattr(form, add)("j", "J", default=default)
    assert form.config_items["j"]["default"] == stored


def test_json_default_error_is_the_context(form):
    err = raises_text(ValueError, "Default value j is not a list.", form.add_list, "j", "J",
                      default="not json")
    assert isinstance(err.__context__, json.JSONDecodeError) and err.__cause__ is None


def test_json_error_comes_before_the_max_length_check(form):
    raises_text(ValueError, "Default value j is not a dictionary.", form.add_dict, "j", "J",
                max_length=1.5, default="{")


def test_container_defaults_are_not_copied(form):
    default = [1]
    form.add_list("l", "L", default=default)
    assert form.config_items["l"]["default"] is default


@pytest.mark.parametrize("kwargs, options, default", [
    ({"options": ["a", "b"]}, {"a": "a", "b": "b"}, "a"),
    ({"options": ["b", "a", "b"]}, {"b": "b", "a": "a"}, "b"),
    ({"options": {"x": "X", "y": "Y"}}, {"x": "X", "y": "Y"}, "x"),
    ({"options": {"x": "X", "y": "Y"}, "multi_choose": True}, {"x": "X", "y": "Y"}, "x"),
    ({"options": None}, None, None),
    ({"options": None, "default": 3}, None, 3),
    ({"options": {"x": 1}, "default": ["x", 3]}, {"x": 1}, ["x", 3]),
    ({"options": {"x": 1}, "default": 3}, {"x": 1}, 3),
    ({"options": {"x": 1}, "default": ("z",)}, {"x": 1}, ("z",)),
])
def test_add_enum_accepted(form, kwargs, options, default):
    form.add_enum("e", "E", **kwargs)
    item = form.config_items["e"]
    assert item["options"] == options and item["default"] == default
    if options is not None:
        assert list(item["options"]) == list(options)


@pytest.mark.parametrize("kwargs, text", [
    ({"options": {}}, "Options must be a non-empty dictionary."),
    ({"options": []}, "Options must be a non-empty dictionary."),
    ({"options": ("a",)}, "Options must be a non-empty dictionary."),
    ({"options": "ab"}, "Options must be a non-empty dictionary."),
    ({"options": {"x": 1}, "default": "z"}, "Default value z not found in options."),
    ({"options": {"x": 1}, "default": ["x", "z", "w"]}, "Default value z not found in options."),
    # Without options no text can be found among them.
    ({"options": None, "default": "z"}, "Default value z not found in options."),
    ({"options": None, "default": [1, "w"]}, "Default value w not found in options."),
])
def test_add_enum_refused(form, kwargs, text):
    raises_text(ValueError, text, form.add_enum, "e", "E", **kwargs)
    assert form.config_items == {}


def test_add_enum_unhashable_option_passes_the_type_error(form):
    with pytest.raises(TypeError):
        form.add_enum("e", "E", options=[["a"]])


def test_add_enum_first_option_of_a_mapping_that_iterates_empty(form):
    class Hollow(dict):
        def __iter__(self):
            return iter(())

    with pytest.raises(StopIteration):
        form.add_enum("e", "E", options=Hollow(a=1))
    assert form.config_items == {}


def test_missing_and_unknown_arguments(form):
    with pytest.raises(TypeError):
        form.add_enum("e", "E")
    with pytest.raises(TypeError):
        form.add_integer("i", "I", minimum=1)


# --- input -----------------------------------------------------------------------------------

DECLARE = {
    "int": lambda f: f.add_integer("v", "V", necessary=False),
    "float": lambda f: f.add_float("v", "V", necessary=False),
    "bool": lambda f: f.add_boolean("v", "V", necessary=False),
    "list": lambda f: f.add_list("v", "V", necessary=False),
    "dict": lambda f: f.add_dict("v", "V", necessary=False),
    "str": lambda f: f.add_string("v", "V", necessary=False),
    "text": lambda f: f.add_text("v", "V"),
    "enum": lambda f: f.add_enum("v", "V", options=None),
}


class Ints(int):
    pass


@pytest.mark.parametrize("dtype, value, stored", [
    ("int", "42", 42), ("int", " -1_0 ", -10), ("int", 3.9, 3), ("int", -2.7, -2),
    ("int", True, 1), ("int", Ints(4), 4),
    ("float", "1e-3", 0.001), ("float", 2, 2.0), ("float", " 2.5 ", 2.5), ("float", True, 1.0),
    ("list", "[1, 2]", [1, 2]), ("list", '"[1]"', "[1]"), ("list", (1,), (1,)),
    ("dict", '{"a": 1}', {"a": 1}), ("dict", "null", None), ("dict", Text("[]"), []),
    ("bool", "TRUE", True), ("bool", "true", True), ("bool", "yes", False), ("bool", "1", False),
    ("bool", " true", False), ("bool", "", False), ("bool", 1, True), ("bool", 2, False),
    ("bool", 0, False), ("bool", False, False), ("bool", 1.0, 1.0), ("bool", None, None),
    ("str", 5, 5), ("enum", ["q"], ["q"]), ("text", 1.5, 1.5),
])
def test_input_converts_by_dtype(form, dtype, value, stored):
    DECLARE[dtype](form)
    form.input("v", value)
    got = getattr(form, VALUES)["v"]
    assert got == stored and type(got) is type(stored)


def test_input_keeps_an_exact_int_and_unconverted_objects(form):
    big, items = 10 ** 30, ["x"]
    form.add_integer("i", "I").add_enum("e", "E", options=None, multi_choose=True)
    form.input("i", big)
    form.input(value=items, field="e")
    assert getattr(form, VALUES)["i"] is big and getattr(form, VALUES)["e"] is items


def test_input_float_nan_and_inf(form):
    form.add_float("f", "F", necessary=False)
    form.input("f", "nan")
    assert math.isnan(getattr(form, VALUES)["f"])
    form.input("f", "-Infinity")
    assert getattr(form, VALUES)["f"] == -math.inf


@pytest.mark.parametrize("dtype, value, context", [
    ("int", "3.5", ValueError), ("int", "", ValueError), ("int", None, TypeError),
    ("int", [1], TypeError), ("float", "abc", ValueError), ("float", None, TypeError),
    ("list", "[1,", json.JSONDecodeError), ("dict", "{a}", json.JSONDecodeError),
])
def test_input_conversion_failure(form, dtype, value, context):
    DECLARE[dtype](form)
    form.input("v", "0" if dtype in ("int", "float") else "[]")
    before = getattr(form, VALUES)["v"]
    err = raises_text(RuntimeError, f"Cannot read the value of field `v` as type {dtype}: {value}",
                      form.input, "v", value)
    assert type(err.__context__) is context and err.__cause__ is None
    assert getattr(form, VALUES) == {"v": before}


def test_input_failure_of_any_exception_is_wrapped(form):
    class Odd:
        def __float__(self):
            raise ZeroDivisionError("no")

        def __str__(self):
            return "odd"

    form.add_float("f", "F")
    err = raises_text(RuntimeError, "Cannot read the value of field `f` as type float: odd",
                      form.input, "f", Odd())
    assert isinstance(err.__context__, ZeroDivisionError)


def test_input_of_an_undeclared_field_is_ignored(form):
    form.add_integer("i", "I", default=1)
    assert form.input("nope", "x") is None
    assert form.len() == 0 and form.user_input == {"i": 1}


def test_second_input_replaces_in_place(form):
    form.add_integer("a", "A").add_integer("b", "B")
    form.input("a", 1)
    form.input("b", 2)
    form.input("a", 3)
    assert list(getattr(form, VALUES).items()) == [("a", 3), ("b", 2)]


# --- validation --------------------------------------------------------------------------------

@pytest.mark.parametrize("declare, value, text", [
    (lambda f: f.add_integer("v", "Num", 1, 10), 1, None),
    (lambda f: f.add_integer("v", "Num", 1, 10), 10, None),
    (lambda f: f.add_integer("v", "Num", 1, 10), 0, "Value of field Num must between 1 and 10."),
    (lambda f: f.add_integer("v", "Num", 1, 10), 11, "Value of field Num must between 1 and 10."),
    (lambda f: f.add_integer("v", "Num", 1), 0, "Value of field Num must between 1 and None."),
    (lambda f: f.add_integer("v", "Num", None, 1.5), 2,
     "Value of field Num must between None and 1.5."),
    (lambda f: f.add_float("v", "Num", 0.5, 1), 1, None),
    (lambda f: f.add_float("v", "Num", 0.5, 1), 0.25,
     "Value of field Num must between 0.5 and 1."),
    (lambda f: f.add_float("v", "Num", 0, 1), math.nan, None),
    (lambda f: f.add_string("v", "Name", 5), "abcde", None),
    (lambda f: f.add_string("v", "Name", 5), "abcdef",
     "The length of input Name must be less than 5."),
    (lambda f: f.add_string("v", "Name"), Text("x" * 100), None),
    (lambda f: f.add_string("v", "Name"), b"x", "Name requires a string."),
    (lambda f: f.add_string("v", "Name", necessary=False), None, "Name requires a string."),
    (lambda f: f.add_string("v", "Name"), None, "Field Name is required."),
    (lambda f: f.add_boolean("v", "Flag"), True, None),
    (lambda f: f.add_dict("v", "Map", 2), {"a": 1, "b": 2}, None),
    (lambda f: f.add_dict("v", "Map", 2), {"a": 1, "b": 2, "c": 3},
     "The length of input Map must be less than 2."),
    (lambda f: f.add_dict("v", "Map"), [], "Map requires a JSON string."),
    (lambda f: f.add_list("v", "Seq", 3), "[1]", None),
    (lambda f: f.add_list("v", "Seq", 3), "[1, 2]", "The length of input Seq must be less than 3."),
    (lambda f: f.add_list("v", "Seq"), "[1,", "Seq requires a JSON string."),
    (lambda f: f.add_list("v", "Seq"), "{}", None),
    (lambda f: f.add_list("v", "Seq"), (1,), "Seq requires a JSON string."),
    (lambda f: f.add_text("v", "Note"), object(), None),
])
def test_validators(form, declare, value, text):
    declare(form)
    getattr(form, VALUES)["v"] = value  # as stored, past the conversion of input
    if text is None:
        assert form.validate() is None
    else:
        raises_text(RuntimeError, text, form.validate)


@pytest.mark.parametrize("value, context", [("x", ValueError), (None, TypeError)])
def test_number_validator_chains_the_conversion_error(form, value, context):
    form.add_integer("v", "Num", necessary=False, default=1)
    getattr(form, VALUES)["v"] = value
    err = raises_text(RuntimeError, "Num requires an integer number.", form.validate)
    assert type(err.__context__) is context
    form.add_float("v", "Real", necessary=False, default=1)
    raises_text(RuntimeError, "Real requires a float number.", form.validate)


def test_bool_validator_refuses_what_input_left(form):
    form.add_boolean("b", "Flag")
    form.input("b", 1.0)
    raises_text(RuntimeError, "Flag requires a boolean value.", form.validate)
    for value in (0, 1):
        raises_text(RuntimeError, "Flag requires a boolean value.",
                           form._validate_bool, value, form.config_items["b"])


def test_list_length_test_comes_first(form):
    form.add_list("l", "Seq", max_length=2)
    with pytest.raises(TypeError):  # a number has no length
        form._validate_list(5, form.config_items["l"])
    raises_text(RuntimeError, "Seq requires a JSON string.", form._validate_list, 5,
                {"title": "Seq", "max_length": None})


@pytest.mark.parametrize("multi, options, value, text", [
    (True, ["a", "b"], ["a"], None),
    (True, ["a", "b"], [], None),
    (True, ["a", "b"], ["a", "a"], None),
    (True, ["a", "b"], ("a",), "Pick requires multiple selection (please provide a list)."),
    (True, ["a", "b"], "a", "Pick requires multiple selection (please provide a list)."),
    (True, ["a", "b"], ["a", "c", "d"], "Pick contains invalid option: c."),
    (True, None, ["anything"], None),
    (False, ["a", "b"], "b", None),
    (False, ["a", "b"], "z", "Pick contains invalid option: z."),
    (False, ["a", "b"], ("a",), "Pick contains invalid option: ('a',)."),
    (False, None, 42, None),
    (False, [1, 2], 1.0, None),
])
def test_enum_validator(form, multi, options, value, text):
    form.add_enum("e", "Pick", options=options, multi_choose=multi)
    form.input("e", value)
    if text is None:
        assert form.validate() is None
    else:
        raises_text(RuntimeError, text, form.validate)


def test_validate_stops_at_the_first_value_given(form):
    form.add_integer("a", "A", 0, 1).add_integer("b", "B", 0, 1)
    form.input("b", 5)
    form.input("a", 5)
    raises_text(RuntimeError, "Value of field B must between 0 and 1.", form.validate)


def test_validate_ignores_values_without_items(form):
    form.add_integer("a", "A")
    getattr(form, VALUES)["ghost"] = object()
    assert form.validate() is None


def test_unsupported_dtype_and_added_validators(form):
    form.add_text("t", "T")
    form.input("t", "v")
    form.config_items["t"]["dtype"] = "colour"
    raises_text(RuntimeError, "Unsupported data type: colour.", form.validate)

    class Colours(ConfigForms):
        def _validate_colour(self, value, config):
            if value != "red":
                raise RuntimeError(f"{config['title']} is not red")

    other = Colours()
    other.add_text("t", "Shade")
    other.config_items["t"]["dtype"] = "colour"
    other.input("t", "red")
    assert other.user_input == {"t": "red"}
    other.input("t", "blue")
    raises_text(RuntimeError, "Shade is not red", other.validate)


def test_missing_item_key_is_the_runtime_key_error(form):
    form.add_integer("i", "I")
    form.input("i", 1)
    del form.config_items["i"]["min"]
    with pytest.raises(KeyError):
        form.validate()


# --- user_input and the accessors ---------------------------------------------------------------

def test_user_input_fills_defaults_and_is_the_table(form):
    default = {"k": 1}
    form.add_text("note", "Note").add_dict("d", "D", default=default)
    form.add_boolean("b", "B").add_string("s", "S").add_enum("e", "E", options=["x", "y"])
    form.input("b", "true")
    values = form.user_input
    assert values == {"b": True, "note": "", "d": {"k": 1}, "s": "", "e": "x"}
    assert list(values) == ["b", "note", "d", "s", "e"]
    assert values["d"] is default
    assert form.user_input is values is getattr(form, VALUES)
    values["b"] = "no"  # the caller's dictionary is the form's
    raises_text(RuntimeError, "B requires a boolean value.", form.validate)


def test_user_input_required_without_default(form):
    form.add_integer("a", "A", default=1).add_integer("y", "Count").add_integer("z", "Z")
    assert form.validate() is None
    raises_text(RuntimeError, "Field Count is required.", lambda: form.user_input)
    assert getattr(form, VALUES) == {"a": 1}  # defaults written before the failure stay


def test_user_input_uses_the_overridable_validate():
    class Loose(ConfigForms):
        def validate(self):
            pass

    f = Loose().add_integer("i", "I", 0, 1)
    f.input("i", 9)
    assert f.user_input == {"i": 9}


@pytest.mark.parametrize("declare", [
    lambda f: f.add_integer("o", "Opt", 1, 5, necessary=False),
    lambda f: f.add_float("o", "Opt", max_val=1, necessary=False),
    lambda f: f.add_list("o", "Opt", max_length=3, necessary=False),
    lambda f: f.add_dict("o", "Opt", necessary=False),
    lambda f: f.add_string("o", "Opt", max_length=3, necessary=False, default=None),
    lambda f: f.add_enum("o", "Opt", options=None, multi_choose=True, necessary=False),
])
def test_optional_none_default_survives_repeated_reads(form, declare):
    form.add_integer("n", "N", 0, 9)
    declare(form)
    form.input("n", "4")
    form.validate()
    assert form["n"] == 4 and form["n"] == 4
    assert form["o"] is None and form["o"] is None
    assert form.user_input == {"n": 4, "o": None}
    assert form.user_input == {"n": 4, "o": None}
    form.validate()
    assert list(form.values()) == [4, None]


def test_explicit_value_of_an_optional_item_is_still_validated(form):
    form.add_integer("o", "Opt", 1, 5, necessary=False)
    form.input("o", 9)
    raises_text(RuntimeError, "Value of field Opt must between 1 and 5.", lambda: form.user_input)
    form.add_integer("o", "Opt", 1, 5, necessary=True)
    getattr(form, VALUES)["o"] = None
    raises_text(RuntimeError, "Field Opt is required.", form.validate)


def test_keys_items_values_are_live_views(form):
    form.add_integer("a", "A", default=1).add_string("s", "S")
    keys, items, values = form.keys(), form.items(), form.values()
    assert list(keys) == ["a", "s"] and list(values) == [1, ""]
    assert list(items) == [("a", 1), ("s", "")]
    form.input("a", 2)
    assert list(values) == [2, ""] and type(keys).__name__ == "dict_keys"


def test_views_raise_for_a_required_field_while_len_and_access_do_not(form):
    form.add_integer("y", "Count")
    for view in (form.keys, form.items, form.values):
        raises_text(RuntimeError, "Field Count is required.", view)
    assert form.len() == 0 and form["y"] is None


def test_len_counts_values_held(form):
    form.add_integer("a", "A", default=4).add_integer("b", "B", default=1)
    assert form.len() == 0
    assert form["a"] is None  # a default alone is no value yet
    form.input("a", 5)
    assert form.len() == 1 and form["a"] == 5
    assert form.len() == 2  # the read filled b's default
    assert form["nothing"] is None


def test_item_access_validates_every_value(form):
    form.add_integer("good", "Good").add_integer("bad", "Bad", 0, 1)
    form.input("good", 1)
    form.input("bad", 2)
    raises_text(RuntimeError, "Value of field Bad must between 0 and 1.", form.__getitem__, "good")


def test_clear_configs_replaces_both_tables(form):
    form.add_integer("a", "A", default=1)
    form.input("a", 2)
    items, values = form.config_items, form.user_input
    assert form.clear_configs() is None
    assert form.config_items == {} and form.len() == 0 and form.user_input == {}
    assert list(items) == ["a"] and values == {"a": 2}
    assert form.config_items is not items and form.user_input is not values
    assert set(vars(form)) == {ITEMS, VALUES}


def test_messages_are_looked_up_at_failure(form, monkeypatch):
    form.add_string("s", "Name")
    form.input("s", 1)
    monkeypatch.setitem(lang.msg_t, "config_forms_require_string", "<{}> wants text")
    raises_text(RuntimeError, "<Name> wants text", form.validate)
    monkeypatch.setitem(lang.msg_t, "config_forms_options_empty", "no {} options")
    raises_text(ValueError, "no {} options", form.add_enum, "e", "E", options={})
