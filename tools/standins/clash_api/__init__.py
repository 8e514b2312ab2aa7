"""The stand-in core's Clash-compatible API in parts (the configuration's member
experimental.clash_api names it). core_api.py beside this folder is its command line and what
its callers import; README.core_api.md tells what it answers."""
