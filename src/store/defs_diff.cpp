// Comparison of stored definitions with today's, by the casting rules.
