# engine configuration template (simulator)
LOCAL_CHROME_HEADLESS = True
