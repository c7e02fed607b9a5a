-- Every request carries the absolute URI a proxy expects (ORIGIN_URL).
wrk.path = os.getenv("ORIGIN_URL")
