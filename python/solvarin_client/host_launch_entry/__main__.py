from solvarin_client.host_launch_entry import main
main()
