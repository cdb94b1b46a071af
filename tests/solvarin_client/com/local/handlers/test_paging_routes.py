"""The paged listings of the local handlers with paging numbers beyond SQLite's integer
range: a page past every row answers an empty list with the real total, a page size past
the range reads every row, and nothing is cast to a C++ integer on the way."""
import pytest

from solvarin_client.com.local import command_backlog
from solvarin_client.com.local.local_router import local_dispatch as D

ROWS = 3
BIG = 2**63


@pytest.fixture
def listed(write_settings, monkeypatch):
    """Three of everything a listing pages through: groups, devices of type "t", spaces of
    group "g1", parameters of its first space, marked job runs, and commands of group "g"."""
    write_settings(poll_block_timeout=0.05)
    monkeypatch.setattr(command_backlog, "_local_queue_instance",
                        command_backlog.LocalMemoryQueueClient())
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)
    for n in range(ROWS):
        assert D("/device/create_group", {"group_data": {"device_group_name": f"g{n + 1}"}})["status"] == "ok"
        assert D("/device/create_device", {"device_data": {"device_name": f"d{n}", "type": "t"}})["status"] == "ok"
    spaces = [D("/space/create_space", {"space_data": {"device_group_name": "g1", "space_name": f"s{n}"}}
                )["data"]["space_id"] for n in range(ROWS)]
    space = spaces[0]
    assert D("/space/add_parameter", {"space_config_data": {
        "space_id": space, "parameter_keys": ["/a", "/b", "/c"], "parameter_values": ["1", "2", "3"],
        "parameter_types": ["int"] * 3}})["status"] == "ok"
    for n in range(ROWS):
        run = D("/job_run/create_job_run", {"job_run_data": {
            "device_group_name": "g1", "space_id": space, "title": f"r{n}"}})["data"]["job_run_id"]
        D("/job_run/mark_job_run", {"mark_data": {"job_run_id": run, "is_marked": True}})
    D("/command/poll", {"request": {"group_name": "g", "command_type_list": ["t"]}})
    for _ in range(ROWS):
        assert D("/command/submit", {"request": {"group_name": "g", "command_type": "t"}})["status"] == "ok"
    return space


def page_of(path, answer):
    """(rows of the page, total) of a listing's answer."""
    assert answer["status"] == "ok", answer
    data = answer["data"]
    if path == "/space/get_parameter_history":
        return len(data[0]), data[1]
    return len(data["list"]), data.get("total", data.get("count"))


# path, wrapper, fields naming what is listed (the space id filled in), whether page sizes
# are capped (at 100: a page of 2**64 rows is then a page of 100)
PAGED = [
    ("/device/get_group_list", "group_data", {}),
    ("/device/get_devices_by_type", "device_query", {"type": "t"}),
    ("/space/list_space", "space_query", {"device_group_name": "g1"}),
    ("/space/get_parameter_history", "space_config_query", {"space_id": None}),
    ("/job_run/list_job_runs", "query", {"space_id": None}),
    ("/job_run/list_marked_exps", "query_data", {"device_group_name": "g1"}),
    ("/command/list", "request", {"group_name": "g"}),
]


def listing(space, path, wrapper, fields, **paging):
    fields = {k: (space if v is None else v) for k, v in fields.items()}
    return page_of(path, D(path, {wrapper: {**fields, **paging}}))


@pytest.mark.parametrize("path, wrapper, fields", PAGED)
@pytest.mark.parametrize("page, per_page, expected", [
    (1, 2, (2, ROWS)),                 # valid pages as before
    (2, 2, (1, ROWS)),
    (3, 2, (0, ROWS)),
    (BIG, 10, (0, ROWS)),              # a page number past the range
    (2**62, 4, (0, ROWS)),             # an offset of 2**64, which a 64-bit product wraps to 0
    (2**70, 1, (0, ROWS)),
    (2, BIG, (0, ROWS)),               # an offset of 2**63 rows
    (1, BIG, (ROWS, ROWS)),            # a page size past the range: every row
    (1, 2**64, (ROWS, ROWS)),
    (2.9, 2, (1, ROWS)),               # a real number as its integer
])
def test_pages_beyond_the_integer_range(listed, path, wrapper, fields, page, per_page, expected):
    assert listing(listed, path, wrapper, fields, page=page, per_page=per_page) == expected


@pytest.mark.parametrize("path, wrapper, fields", [row for row in PAGED if row[0] != "/command/list"])
@pytest.mark.parametrize("value", [-2**70, -BIG - 1])
def test_pages_below_the_integer_range(listed, path, wrapper, fields, value):
    """A page below 1 reads the first page (the space listing, which takes no bounds, at a
    negative offset, which the database reads as none)."""
    rows, total = listing(listed, path, wrapper, fields, page=value, per_page=2)
    assert (rows, total) == (2, ROWS)


def test_unbounded_page_sizes_of_the_space_listing(listed):
    for per_page in (-1, -2**70, 2**70):
        assert listing(listed, "/space/list_space", "space_query", {"device_group_name": "g1"},
                       page=1, per_page=per_page) == (ROWS, ROWS)


@pytest.mark.parametrize("path, wrapper", [("/job_run/list_job_runs_by_folder", "query"),
                                           ("/job_run/list_new_experiments", "query_data")])
@pytest.mark.parametrize("limit, rows", [(2, 2), (BIG, ROWS), (2**70, ROWS), (-1, None),
                                         (-2**70, None)])
def test_limits_beyond_the_integer_range(listed, path, wrapper, limit, rows):
    """The folder listing reads a negative limit as none; the poll raises any limit to 1."""
    if rows is None:
        rows = ROWS if path.endswith("by_folder") else 1
    answer = D(path, {wrapper: {"space_id": listed, "exp_folder_id": -1, "limit": limit}})
    assert page_of(path, answer) == (rows, rows if path.endswith("experiments") else ROWS)


@pytest.mark.parametrize("path, wrapper, fields", [row for row in PAGED[1:] if row[0] != "/command/list"])
@pytest.mark.parametrize("value", ["2", None, [1]])
def test_paging_numbers_that_are_no_numbers_raise(listed, path, wrapper, fields, value):
    with pytest.raises(TypeError, match=r"^Argument 'page' has incorrect type \(expected int, got "):
        listing(listed, path, wrapper, fields, page=value)


def test_the_group_listing_reads_texts_and_falls_back(listed):
    """The group listing reads a text as int() does and answers a failed conversion with
    the default page, as it always did."""
    group_list = ("/device/get_group_list", "group_data", {})
    assert listing(listed, *group_list, page="2", per_page="2") == (1, ROWS)
    assert listing(listed, *group_list, page=" 9223372036854775808 ", per_page=1) == (0, ROWS)
    assert listing(listed, *group_list, page="x", per_page=[1]) == (ROWS, ROWS)
    assert listing(listed, *group_list, page=float("nan"), per_page=2) == (2, ROWS)
