-- Add plates table with font_sizes stored as JSON
CREATE TABLE IF NOT EXISTS plates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    host TEXT,
    size_name TEXT,
    hasp_theme TEXT,
    primary_color TEXT,
    secondary_color TEXT,
    user TEXT,
    pass TEXT,
    width INT,
    height INT,
    ftp_user TEXT,
    ftp_pass TEXT,
    font_sizes TEXT,
    UNIQUE (name)
);