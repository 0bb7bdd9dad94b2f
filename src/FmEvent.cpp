// the FmEvent unit
