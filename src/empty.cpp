// Stands in for a module folder that holds no sources yet.
