# Compiled-in configuration tables.
