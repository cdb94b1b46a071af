import plugin_center_launch
plugin_center_launch.main()
