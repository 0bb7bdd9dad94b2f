// the infUtilities unit
