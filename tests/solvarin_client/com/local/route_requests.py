"""A valid request for every route of the local router, and the state they need.

WORLD is made, in order, through the routes themselves (one cali_session row aside: no route
creates one) before a route's request is sent. A string "<name>" anywhere in a body stands for
the value `name` of the world (a command id, an object's uri), put in before the request goes.

(The first poll brings group g1's host online, so that a command can be submitted to it; the
second hands the command to the host, which reports it running; a second command
stays pending.)

ROUTES maps each path to its valid request. A route that refuses every request by design
(local mode does not offer it) has its refusal in REFUSING: its request must answer exactly that.
"""

import copy

# (name the answer is kept as, path, body, the answer's value kept: a key path into the reply)
WORLD = [
    ("group", "/device/create_group",
     {"group_data": {"device_group_name": "g1", "description": "lab", "organization_id": 1}},
     ("data", "uuid")),
    ("space", "/space/create_space",
     {"space_data": {"device_group_name": "g1", "space_name": "s1", "description": "d"}},
     ("data", "space_id")),
    ("parameters", "/space/add_parameter",
     {"space_config_data": {"space_id": 1, "parameter_keys": ["/q1/freq", "/a/b"],
                            "parameter_values": ["5.0", "1"], "parameter_types": ["float", "int"]}},
     None),
    ("folder", "/job_run/create_exp_folder",
     {"exp_folder_data": {"space_id": 1, "exp_folder_name": "A", "parent_exp_folder_id": None}},
     ("data", "exp_folder_id")),
    ("folder2", "/job_run/create_exp_folder",
     {"exp_folder_data": {"space_id": 1, "exp_folder_name": "B", "parent_exp_folder_id": None}},
     ("data", "exp_folder_id")),
    ("object_key", "/minio/upload_bin",
     {"_file_bytes": b"abc", "file_cate": "exp", "file_format": "bin", "indicator": "w"},
     ("data", "object_key")),
    ("resource", "/oss/add_resource",
     {"oss_data": {"uri": "<uri_text>", "file_name": "w.bin", "file_format": "bin",
                   "file_type": "exp", "source": "SDK", "device_group_id": 1}},
     ("data", "resource_id")),
    ("run", "/job_run/create_job_run",
     {"job_run_data": {"device_group_name": "g1", "space_id": 1, "title": "t", "description": "d",
                       "resource_id": 1, "exp_folder_id": 1}},
     ("data", "job_run_id")),
    ("run2", "/job_run/create_job_run",
     {"job_run_data": {"device_group_name": "g1", "space_id": 1, "title": "t2"}},
     ("data", "job_run_id")),
    ("piece", "/result_cache/upload_chunk",
     {"upload_data": {"job_run_id": 1, "piece_id": 0, "data_base64": "YWJj"}}, None),
    ("result", "/job_run/upload_result",
     {"job_run_result": {"job_run_id": 1, "piece_id": 0, "piece_status": "RUNNING",
                         "progress": "5%", "final_piece": "false"}}, None),
    ("fitting", "/job_run/add_fitting_result",
     {"fitting_result": {"space_id": 1, "job_run_id_list": [1]}}, None),
    ("message", "/job_run/add_job_run_msg",
     {"job_run_msg": {"job_run_id": 1, "message": "m"}}, None),
    ("device", "/device/create_device",
     {"device_data": {"device_name": "d1", "type": "t", "description": "x"}},
     ("data", "device_id")),
    ("device_config", "/device/upload_device_config",
     {"device_config": {"device_id": 1, "resource_id": 1}}, None),
    ("dir", "/file/create_directory",
     {"dir_data": {"parent_dir_id": 1, "dir_name": "scripts"}}, ("data", "dir_id")),
    ("dir2", "/file/create_directory",
     {"dir_data": {"parent_dir_id": 1, "dir_name": "other"}}, ("data", "dir_id")),
    ("file", "/file/write_uploaded_file",
     {"write_data": {"dir_id": 2, "file_name": "a.py", "content_base64": "cHJpbnQoMSk="}},
     ("data", "file_id")),
    ("version", "/file/upload_file_version", {"version_data": {"file_id": 1}},
     ("data", "version_id")),
    ("host", "/command/poll", {"request": {"group_name": "g1", "command_type_list": ["t"]}},
     None),
    ("command_id", "/command/submit",
     {"request": {"group_name": "g1", "command_type": "t", "payload": {"a": 1}}},
     ("data", "command_id")),
    ("taken", "/command/poll", {"request": {"group_name": "g1", "command_type_list": ["t"]}},
     None),
    ("running", "/command/update_status",
     {"request": {"command_id": "<command_id>", "status": "running"}}, None),
    ("pending_id", "/command/submit", {"request": {"group_name": "g1", "command_type": "t"}},
     ("data", "command_id")),
]

# The ids the requests below name, as the world makes them in a fresh database.
WORLD_IDS = {"space": 1, "folder": 1, "folder2": 2, "resource": 1, "run": 1, "run2": 2,
             "device": 1, "dir": 2, "dir2": 3, "file": 1, "version": 1}

ROUTES = {
    # /user/: the single local user; the routes read nothing of the body.
    "/user/check_user_status": {"user_data": {"user_id": 1}},
    "/user/get_user_code": {"user_name": "local_user"},
    "/user/authenticate": {"user_name": "x", "password": "y"},
    "/user/get_user_id": {"user_name": "local_user"},
    "/user/get_user_info": {"user_id": 1},
    "/user/check_device_permission": {"data": {"device_group_name": "g1", "permission": None}},
    "/user/check_space_permission": {"data": {"space_id": 1, "permission": None}},
    "/user/add_user": {"user_data": {"user_name": "u2"}},
    "/user/delete_user": {"user_data": {"user_id": 2}},
    "/user/get_user_list": {"page": 1},
    "/user/reset_token": {"user_id": 1},
    "/user/list_sessions": {"user_id": 1},
    "/user/revoke_session": {"session_id": "s"},
    "/user/revoke_all_sessions": {"user_id": 1},
    # /device/
    "/device/create_group": {"group_data": {"device_group_name": "g2", "description": "x",
                                            "organization_id": 1}},
    "/device/get_group_list": {"group_data": {"page": 1, "per_page": 10, "organization_id": 1,
                                              "show_hidden": False}},
    "/device/get_group_detail": {"group_data": {"device_group_name": "g1"}},
    "/device/create_device": {"device_data": {"device_name": "d2", "type": "t",
                                              "description": "x"}},
    "/device/delete_device": {"device_data": {"device_id": 1, "is_deleted": True}},
    "/device/set_device_hidden": {"device_data": {"device_id": 1, "hidden": 1}},
    "/device/get_device_types": {"x": 1},
    "/device/get_devices_by_type": {"device_query": {"type": "t", "show_delete": 1, "page": 1,
                                                     "per_page": 10}},
    "/device/get_device_config": {"device_config_query": {"device_id_list": [1]}},
    "/device/upload_device_config": {"device_config": {"device_id": 1, "resource_id": 1}},
    "/device/get_device_group_mapping_config": {
        "device_mapping_config": {"device_group_name": "g1"}},
    "/device/upload_device_group_mapping_config": {
        "device_mapping_config": {"device_group_name": "g1", "resource_id": 1}},
    # /space/
    "/space/create_space": {"space_data": {"device_group_name": "g1", "space_name": "s2",
                                           "description": "d"}},
    "/space/list_space": {"space_query": {"device_group_name": "g1", "page": 1, "per_page": 10,
                                          "show_hidden": False}},
    "/space/get_space_detail": {"space_query": {"space_id": 1}},
    "/space/set_space_hidden": {"space_data": {"space_id": 1, "hidden": 1}},
    "/space/add_parameter": {"space_config_data": {
        "space_id": 1, "parameter_keys": ["/q1/freq", "/q2"], "parameter_values": ["6.0", "2"],
        "parameter_types": ["float", "int"], "experiment_id": 1, "node_id": None,
        "session_id": None}},
    "/space/get_parameter": {"space_config_query": {"space_id": 1, "timestamp": 2**31,
                                                    "parent_category": "/q1"}},
    "/space/get_parameter_by_key": {"space_config_query": {"space_id": 1, "key": "/q1/freq",
                                                           "timestamp": 2**31, "latest": False}},
    "/space/get_parameter_tree": {"space_config_query": {"space_id": 1, "timestamp": 2**31,
                                                         "parent_category": "/q1"}},
    "/space/get_parameter_history": {"space_config_query": {"space_id": 1, "key": "/q1/freq",
                                                            "page": 1, "per_page": 10}},
    "/space/get_parameter_log": {"space_config_query": {"space_id": 1, "timestamp": 2**31,
                                                        "key": "/q1/freq"}},
    "/space/delete_parameter": {"space_config_query": {"space_id": 1, "key": "/a/b",
                                                       "deleted_flag": True}},
    "/space/clean_old_parameters": {"space_data": {"space_id": 1}},
    "/space/import_parameter_file": {"import_data": {
        "space_id": 1, "format": "json",
        # [{"key": "r/1", "value": [1]}, {"k_full": "/r/2/", "v": 3, "t": "int"}, {"value": 1}]
        "file_content_base64": "W3sia2V5IjogInIvMSIsICJ2YWx1ZSI6IFsxXX0sIHsia19mdWxsIjogIi9yLzIv"
                               "IiwgInYiOiAzLCAidCI6ICJpbnQifSwgeyJ2YWx1ZSI6IDF9XQ=="}},
    # /job_run/
    "/job_run/create_job_run": {"job_run_data": {
        "device_group_name": "g1", "space_id": 1, "title": "t", "description": "d",
        "resource_id": 1, "source": "SDK", "space_timestamp": "17",
        "template_name": "No Template", "organization_id": 1, "exp_folder_id": 1,
        "priority": 1}},
    "/job_run/pull_job_run": {"query": {"device_group_name": "g1"}},
    "/job_run/upload_pull_status": {"job_run_status": {"job_run_id": 1}},
    "/job_run/terminate_task": {"query": {"job_run_id": 2}},
    "/job_run/upload_job_run_status": {"job_run_status": {"job_run_id": 1, "status": "RUNNING"}},
    "/job_run/get_job_run_msg": {"job_run_msg": {"job_run_id": 1}},
    "/job_run/get_job_run_progress": {"query": {"job_run_id": 1}},
    "/job_run/get_fitting_result": {"fitting_query": {"job_run_id": 1}},
    "/job_run/get_job_run_detail": {"query": {"job_run_id": 1}},
    "/job_run/upload_result": {"job_run_result": {
        "job_run_id": 1, "resource_id": 1, "progress": "10%", "piece_id": 1, "piece_start": 0,
        "piece_end": 3, "piece_status": "RUNNING", "final_piece": "false"}},
    "/job_run/get_job_run_result": {"job_run_query": {"job_run_id": 1, "last_piece_id": 0,
                                                      "piece_num": 10}},
    "/job_run/add_fitting_result": {"fitting_result": {
        "space_id": 1, "job_run_id_list": [1, 2], "big_picture_id": 1, "small_picture_id": 1,
        "data_id": 1}},
    "/job_run/create_node": {"node": {"session_id": 1, "node_name": "n1", "index": 0}},
    "/job_run/add_job_run_msg": {"job_run_msg": {"job_run_id": 1, "message_level": "INFO",
                                                 "message": "m"}},
    "/job_run/create_exp_folder": {"exp_folder_data": {
        "space_id": 1, "exp_folder_name": "C", "parent_exp_folder_id": 1,
        "exp_folder_description": "x"}},
    "/job_run/rename_exp_folder": {"exp_folder_data": {
        "exp_folder_id": 2, "new_exp_folder_name": "B2", "new_exp_folder_description": "x"}},
    "/job_run/move_exp_folder": {"exp_folder_data": {"exp_folder_id": 2,
                                                     "target_parent_exp_folder_id": 1}},
    "/job_run/check_exp_folder_empty": {"exp_folder_data": {"exp_folder_id": 1}},
    "/job_run/delete_exp_folder": {"exp_folder_data": {"exp_folder_id": 2}},
    "/job_run/move_experiments": {"experiments_data": {"space_id": 1, "job_run_ids": [2],
                                                       "target_exp_folder_id": 1}},
    "/job_run/mark_job_run": {"mark_data": {"job_run_id": 1, "is_marked": True,
                                            "mark_note": "n"}},
    "/job_run/get_exp_folder_tree": {"exp_folder_tree_data": {"space_id": 1}},
    "/job_run/list_exp_folders_by_parent": {"query": {"space_id": 1, "parent_exp_folder_id": 1}},
    "/job_run/count_experiments_by_folder": {"query_data": {"space_id": 1, "exp_folder_id": 1}},
    "/job_run/get_latest_job_run_id_by_folder": {"query": {
        "device_group_name": "g1", "space_id": 1, "exp_folder_id": 1}},
    "/job_run/list_job_runs": {"query": {"space_id": 1, "page": 1, "per_page": 10}},
    "/job_run/list_job_runs_by_folder": {"query": {"space_id": 1, "exp_folder_id": 1,
                                                   "before_exp_id": 9, "limit": 10}},
    "/job_run/list_new_experiments": {"query_data": {"space_id": 1, "since_exp_id": 0,
                                                     "exp_folder_id": 1, "limit": 10}},
    "/job_run/list_marked_exps": {"query_data": {"device_group_name": "g1", "organization_id": 1,
                                                 "space_id": 1, "page": 1, "per_page": 10}},
    "/job_run/batch_query_experiments": {"query": {"device_group_name": "g1", "space_id": 1,
                                                   "exp_ids": [1, 2]}},
    "/job_run/list_active_experiments": {"query_data": {"device_group_name": "g1"}},
    "/job_run/list_recent_finished_exps": {"query_data": {"device_group_name": "g1",
                                                          "minutes": 10}},
    # /result_cache/
    "/result_cache/download_chunk": {"download_data": {"job_run_id": 1, "piece_id": 0}},
    "/result_cache/download_chunk_bin": {"download_data": {"job_run_id": 1, "piece_id": 0}},
    "/result_cache/upload_chunk": {"upload_data": {
        "job_run_id": 1, "piece_id": 1, "data_base64": "YWJj", "progress": "10%",
        "piece_start": 0, "piece_end": 3, "piece_status": "RUNNING", "final_piece": "false"}},
    "/result_cache/upload_chunk_bin": {
        "_file_bytes": b"abc", "job_run_id": 1, "piece_id": 1, "progress": "10%",
        "piece_start": 0, "piece_end": 3, "piece_status": "RUNNING", "final_piece": "false"},
    # /org/
    "/org/get_org_list": {"organization_data": {"organization_id": 1}},
    "/org/get_admin_org_list": {"organization_data": {"organization_id": 1}},
    "/org/get_org_info": {"org_data": {"organization_id": 1}},
    "/org/get_org_users": {"organization_data": {"organization_id": 1}},
    "/org/get_org_devices": {"organization_data": {"organization_id": 1}},
    "/org/get_all_org_users": {"organization_data": {"organization_id": 1}},
    "/org/create_organization": {"organization_data": {"organization_name": "o2"}},
    "/org/add_org_user": {"data": {"organization_id": 1, "user_id": 1}},
    "/org/delete_org_user": {"data": {"organization_id": 1, "user_id": 1}},
    "/org/modify_org_user_role": {"data": {"organization_id": 1, "user_id": 1,
                                           "org_role": "ORG_MEMBER"}},
    "/org/modify_user_device_group_permission": {"data": {"user_id": 1, "device_group_id": 1}},
    "/org/batch_modify_permission_by_user": {"data": {"user_id": 1, "device_group_ids": [1]}},
    "/org/batch_modify_permission_by_device": {"data": {"device_group_id": 1, "user_ids": [1]}},
    "/org/get_device_list_by_user": {"data": {"organization_id": 1, "user_id": 1}},
    "/org/get_user_list_by_device": {"data": {"organization_id": 1, "device_group_id": 1}},
    "/org/is_org_user": {"user_org_data": {"organization_id": 1, "org_role": "ORG_MEMBER"}},
    # /tunnel/
    "/tunnel/list_links": {"body": {"page": 1, "is_active": True}},
    "/tunnel/create_link": {"body": {"name": "l"}},
    "/tunnel/delete_link": {"body": {"link_id": 1}},
    # /oss/
    "/oss/add_resource": {"oss_data": {
        "uri": "<uri_text>", "file_name": "w2.bin", "file_format": "bin", "file_type": "exp",
        "source": "SDK", "device_group_id": 1, "device_group_name": "g1", "organization_id": 1}},
    "/oss/get_resource_info": {"oss_query": {"resource_id_list": [1]}},
    # /minio/
    "/minio/upload": {"upload_data": {"data_base64": "aGk=", "file_cate": "exp",
                                      "file_format": "bin", "indicator": "a",
                                      "original_filename": "a.bin"}},
    "/minio/upload_bin": {"_file_bytes": b"hi", "file_cate": "exp", "file_format": "bin",
                          "indicator": "a", "original_filename": "a.bin", "is_global": False,
                          "organization_id": 1},
    "/minio/download": {"download_data": {"uri": "<uri_text>"}},
    "/minio/download_bin": {"download_data": {"uri": "<uri>", "is_global": False,
                                              "organization_id": 1}},
    "/minio/presign": {"presign_data": {"uri": "<uri>"}},
    # /command/ (the command submitted by the world)
    "/command/submit": {"request": {"group_name": "g1", "command_type": "t",
                                    "payload": {"a": 1}}},
    "/command/poll": {"request": {"group_name": "g1", "command_type_list": ["t"]}},
    "/command/update_status": {"request": {"command_id": "<command_id>", "status": "running",
                                           "result": {"ok": 1}, "error": ""}},
    "/command/cancel": {"request": {"command_id": "<pending_id>"}},
    "/command/status": {"request": {"command_id": "<command_id>"}},
    "/command/print": {"request": {"command_id": "<command_id>", "last_timestamp": 0,
                                   "limit": 10}},
    "/command/list": {"request": {"group_name": "g1", "status": "pending", "page": 1,
                                  "per_page": 10}},
    "/command/directline_status": {"request": {"group_name": "g1"}},
    "/command/upload_print": {"request": {"command_id": "<command_id>", "data": "hi",
                                          "level": "stdout"}},
    "/command/upload_print_batch": {"request": {"command_id": "<command_id>",
                                                "print_data": [{"data": "x", "level": "stdout"}]}},
    # /file/
    "/file/create_directory": {"dir_data": {"organization_id": 1, "parent_dir_id": 1,
                                            "dir_name": "more", "description": "x"}},
    "/file/get_directory_content": {"content_query": {"organization_id": 1, "parent_dir_id": 2}},
    "/file/move_directory": {"move_data": {"dir_id": 3, "new_parent_dir_id": 2}},
    "/file/delete_directory": {"delete_data": {"dir_id": 3}},
    "/file/create_file": {"file_data": {"dir_id": 2, "file_name": "b.py"}},
    "/file/upload_file_version": {"version_data": {"file_id": 1, "file_size": 8,
                                                   "version_name": "v", "change_log": "c"}},
    "/file/get_file_versions": {"version_query": {"file_id": 1, "page": 1, "per_page": 10}},
    "/file/get_file_version_info": {"version_query": {"version_id": 1, "file_id": 1}},
    "/file/copy_file": {"copy_data": {"file_id": 1, "target_dir_id": 3, "new_name": "c.py"}},
    "/file/move_file": {"move_data": {"file_id": 1, "target_dir_id": 3, "new_name": "m.py"}},
    "/file/delete_file": {"delete_data": {"file_id": 1}},
    "/file/get_file_info": {"file_query": {"file_id": 1}},
    "/file/get_file_by_path": {"file_path_query": {"file_path": "/Local/scripts/a.py"}},
    "/file/write_uploaded_file": {"write_data": {
        "organization_id": 1, "dir_id": 2, "file_name": "b.py", "content_base64": "MQ==",
        "description": "x", "tags": ["t"]}},
    "/file/write_file_version_content": {"write_data": {"file_id": 1, "content_base64": "Mg==",
                                                        "version_name": "v", "change_log": "c"}},
    "/file/read_file_bytes": {"file_query": {"file_id": 1, "version_id": 1}},
}

# Routes local mode does not offer: every request answers this refusal.
REFUSING = {
    "/user/add_user": "本地模式暂不支持此操作",
    "/user/delete_user": "本地模式暂不支持此操作",
    "/user/reset_token": "本地模式暂不支持此操作",
    "/org/create_organization": "本地模式仅支持单一组织，无法创建新组织",
    "/tunnel/create_link": "本地模式不支持 Tunnel Link，请连接 OnsiteServer",
    "/tunnel/delete_link": "本地模式不支持 Tunnel Link，请连接 OnsiteServer",
    "/file/create_file": "本地模式请使用 /file/write_uploaded_file 上传文件内容",
}


# ---- walking a request's leaves ----------------------------------------------------------------

def leaves(value, path=()):
    """The paths of every leaf of a request: a value that is no dict or list, or an empty one."""
    if isinstance(value, dict) and value:
        for key, item in value.items():
            yield from leaves(item, path + (key,))
    elif isinstance(value, list) and value:
        for index, item in enumerate(value):
            yield from leaves(item, path + (index,))
    elif path:
        yield path


def with_leaf(body, path, value):
    copied = copy.deepcopy(body)
    target = copied
    for step in path[:-1]:
        target = target[step]
    target[path[-1]] = value
    return copied
