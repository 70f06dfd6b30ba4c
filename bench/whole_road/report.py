import sys,json; print(json.dumps(json.load(open(sys.argv[1])), indent=1))
