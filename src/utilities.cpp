// the utilities unit
