"""Every route of the local handlers (the file manager's aside) reads its request wrapper by
one rule: absent or false counts as empty, a true value that is no dictionary is refused
with the TypeError that names the wrapper. A route that does not read a key answers as for
an empty body."""
import pytest

from solvarin_client.com.local import command_backlog
from solvarin_client.com.local.local_router import local_dispatch as D

PATHS = """
/user/check_user_status /user/get_user_code /user/authenticate /user/get_user_id
/user/get_user_info /user/check_device_permission /user/check_space_permission /user/add_user
/user/delete_user /user/get_user_list /user/reset_token /user/list_sessions /user/revoke_session
/user/revoke_all_sessions
/device/create_group /device/get_group_list /device/get_group_detail /device/create_device
/device/delete_device /device/get_device_types /device/get_devices_by_type
/device/get_device_config /device/get_device_group_mapping_config /device/upload_device_config
/device/upload_device_group_mapping_config /device/set_device_hidden
/space/create_space /space/import_parameter_file /space/list_space /space/get_space_detail
/space/set_space_hidden /space/add_parameter /space/delete_parameter /space/get_parameter
/space/get_parameter_by_key /space/get_parameter_log /space/get_parameter_tree
/space/get_parameter_history /space/clean_old_parameters
/job_run/create_job_run /job_run/get_job_run_msg /job_run/get_job_run_progress
/job_run/pull_job_run /job_run/upload_job_run_status /job_run/terminate_task
/job_run/upload_pull_status /job_run/get_fitting_result /job_run/get_job_run_detail
/job_run/upload_result /job_run/get_job_run_result /job_run/add_fitting_result
/job_run/create_node /job_run/add_job_run_msg /job_run/create_exp_folder
/job_run/rename_exp_folder /job_run/delete_exp_folder /job_run/move_exp_folder
/job_run/move_experiments /job_run/check_exp_folder_empty /job_run/mark_job_run
/job_run/get_exp_folder_tree /job_run/list_exp_folders_by_parent
/job_run/count_experiments_by_folder /job_run/get_latest_job_run_id_by_folder
/job_run/list_job_runs /job_run/list_job_runs_by_folder /job_run/list_new_experiments
/job_run/list_marked_exps /job_run/batch_query_experiments /job_run/list_active_experiments
/job_run/list_recent_finished_exps
/result_cache/upload_chunk /result_cache/upload_chunk_bin /result_cache/download_chunk
/result_cache/download_chunk_bin
/org/get_org_list /org/get_admin_org_list /org/get_org_info /org/get_org_users
/org/get_org_devices /org/get_all_org_users /org/create_organization /org/add_org_user
/org/delete_org_user /org/modify_org_user_role /org/modify_user_device_group_permission
/org/batch_modify_permission_by_user /org/batch_modify_permission_by_device
/org/get_device_list_by_user /org/get_user_list_by_device /org/is_org_user
/tunnel/list_links /tunnel/create_link /tunnel/delete_link
/oss/add_resource /oss/get_resource_info
/minio/upload /minio/upload_bin /minio/download /minio/download_bin /minio/presign
/command/submit /command/status /command/print /command/list /command/cancel /command/poll
/command/update_status /command/upload_print /command/upload_print_batch
/command/directline_status
""".split()

WRAPPERS = """
body data device_config device_config_query device_data device_mapping_config device_query
download_data exp_folder_data exp_folder_tree_data experiments_data fitting_query
fitting_result group_data import_data job_run_data job_run_msg job_run_query job_run_result
job_run_status mark_data node org_data organization_data oss_data oss_query presign_data
query query_data request space_config_data space_config_query space_data space_query
upload_data
""".split()


def outcome(path, body):
    try:
        answer = D(path, body)
    except TypeError as e:
        return ("TypeError", str(e))
    except Exception as e:  # noqa: BLE001 - the kind is what is compared
        return (type(e).__name__,)
    return ("answer", None if answer is None else answer.get("status"))


@pytest.fixture
def local(write_settings, monkeypatch):
    write_settings(poll_block_timeout=0.05)
    monkeypatch.setattr(command_backlog, "_local_queue_instance",
                        command_backlog.LocalMemoryQueueClient())
    monkeypatch.setattr(command_backlog, "_scheduler_started", True)


@pytest.mark.parametrize("wrong", ["x", [1], 5])
def test_a_wrapper_of_the_wrong_type_is_refused_by_the_wrap_rule(local, wrong):
    refused = {}
    for path in PATHS:
        empty = outcome(path, {})
        for key in WRAPPERS:
            got = outcome(path, {key: wrong})
            expected = f"Argument '{key}' has incorrect type (expected dict, got {type(wrong).__name__})"
            if got == ("TypeError", expected):
                refused.setdefault(path, []).append(key)
            else:
                assert got == empty, (path, key, got, empty)
    # Every route that reads a wrapper refused a wrong one (the test reaches them all).
    readers = {p for p in PATHS if not p.startswith(("/user/", "/tunnel/", "/org/get_org_list",
                                                     "/org/get_admin_org_list",
                                                     "/org/get_all_org_users",
                                                     "/org/create_organization", "/org/add_",
                                                     "/org/delete_", "/org/modify_",
                                                     "/org/batch_", "/org/is_org_user",
                                                     "/device/get_device_types",
                                                     "/command/directline_status",
                                                     "/minio/upload_bin",
                                                     "/result_cache/upload_chunk_bin",
                                                     "/space/clean_old_parameters"))}
    assert set(refused) == readers, sorted(readers ^ set(refused))
    assert refused["/org/get_org_info"] == ["org_data", "organization_data"]
    assert refused["/command/status"] == ["request"]
    assert refused["/minio/download"] == ["download_data"]
