"""The network lab: many real nodes, each in a network namespace of its own."""
