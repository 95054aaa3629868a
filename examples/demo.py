print("taverin demo")
