-- Add settings table
CREATE TABLE IF NOT EXISTS settings (
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    category TEXT NOT NULL,
    PRIMARY KEY (key, category)
);