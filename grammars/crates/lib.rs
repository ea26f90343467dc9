// Placeholder target: this package only pins grammar source crates.
