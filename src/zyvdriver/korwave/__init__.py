"""The kernel road: IR instructions, rules, checkers, pipeline and kernel front end.

Kept light on purpose: importing one module of this package imports no other.

Guide: docs/kernel-language.md, docs/compiling.md
"""
