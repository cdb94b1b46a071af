"""The reply convention that the service wrappers share: a refusal is a RuntimeError whose
only argument is the reply's "msg", whatever value the service put there."""
import pytest

from solvarin_client.com import file, organization, oss, user
from solvarin_client.com.minio import MinIOAPI

CALLS = {
    "/file/get_file_info": lambda: file.get_file_info(1),
    "/oss/get_resource_info": lambda: oss.get_resource_info([1]),
    "/org/get_org_info": lambda: organization.get_org_info(1),
    "/user/get_user_id": lambda: user.get_user_id(),
    "/minio/presign": lambda: MinIOAPI(is_global=True).presign(
        {"bucket_name": "b", "object_key": "k"}),
}


@pytest.mark.parametrize("msg", [None, "", "busy", ("a", "b"), [1, 2]])
@pytest.mark.parametrize("path", CALLS)
def test_refusal_carries_the_message_as_its_only_argument(local_router, path, msg):
    local_router.script(path, {"status": "error", "msg": msg, "data": 1})
    with pytest.raises(RuntimeError) as err:
        CALLS[path]()
    assert err.value.args == (msg,)
