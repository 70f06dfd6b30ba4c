"""Create a vault, lock it (the application quits and starts again), unlock it with a wrong and
then the right master password."""

import tessarn_e2e as e2e

PASSWORD = "correct horse 42"


def main():
    with e2e.App("unlock") as app:
        app.find("Unlock your vault")
        app.shot("01-no-vault")

        app.click("Create new vault")
        app.find("Create new vault", e2e.LABEL)
        app.type_into("Vault name", "Personal")
        app.type_into("Master password", PASSWORD)
        app.type_into("Confirm password", PASSWORD + "x")
        app.click("Create vault")
        app.wait_until(lambda: e2e.error_text(app) == "Passwords don't match", "the mismatch error")
        app.shot("02-create-mismatch")

        app.type_into("Confirm password", PASSWORD)
        app.key("Return")  # Enter in the confirmation field creates the vault
        e2e.expect_unlocked(app)
        app.shot("03-created")

        # Locking: the application starts again on the saved vault.
        app.restart()
        app.find("Welcome back")
        app.find("Unlock “Saved vault”")  # a vault without a linked file
        app.shot("04-saved-vault")

        # Unlock is disabled while the field is empty: pressing it does nothing.
        app.click("Unlock")
        app.find("Welcome back")
        assert e2e.error_text(app) == "", e2e.error_text(app)
        app.type_into("Master password", "not the password")
        app.key("Return")
        app.wait_until(lambda: e2e.error_text(app) == "Wrong master password — try again",
                       "the wrong-password error", timeout=60)
        app.shot("05-wrong-password")

        app.type_into("Master password", PASSWORD)
        app.click("Unlock")
        e2e.expect_unlocked(app)
        app.shot("06-unlocked")


e2e.run(main)
