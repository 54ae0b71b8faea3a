"""Implementations for code embedded in the qel daemons.

Importing this package loads none of its modules: in particular
qel.embedded.ferrind is loaded only by a configuration file (or a package it
imports) that asks for it.
"""
