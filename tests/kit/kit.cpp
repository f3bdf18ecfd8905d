// The test kit's sources live beside this file.
