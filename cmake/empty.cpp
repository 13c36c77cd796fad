// Keeps a component buildable while it has no sources of its own yet.
