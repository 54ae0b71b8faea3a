"""Python packages of the qel system that the daemons' embedded code uses."""
