def test_pool_is_one_plain_dict_after_the_fleet_module(run_snippet):
    out = run_snippet("""
        import sys
        from solvarin_studio.function import group_pool as gp
        from solvarin_studio.function.group_pool import group_pool
        print(type(group_pool) is dict, group_pool == {}, "solvarin_client.group.cloud_fleet" in sys.modules)
        print(gp.CloudFleet is sys.modules["solvarin_client.group.cloud_fleet"].CloudFleet)
    """)
    assert out.stdout.split() == ["True", "True", "True", "True"]


def test_importers_share_the_pool():
    from solvarin_studio.function.group_pool import group_pool
    import solvarin_studio.function.group_pool as module
    fleet = object()
    group_pool["G"] = fleet
    try:
        assert module.group_pool["G"] is fleet
        assert group_pool.get("g") is None and "g" not in group_pool
    finally:
        group_pool.clear()
